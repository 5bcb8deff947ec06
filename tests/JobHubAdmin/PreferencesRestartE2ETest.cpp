// The console's Preferences against the real desktop server it started on this machine: a new
// port and a new language chosen while the server runs. The console writes both into the
// server's settings document and restarts the server; the server must come back on the new
// port, the language must still be the chosen one after the old server's stop, and the
// console must be connected to the new server.
#include <arpa/inet.h>
#include <signal.h>

#include <QComboBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>

#include "AdminTestSupport.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "JobHubAdmin/PreferencesDialog.h"
#include "NetMonitor/NetMonitor.h"
#include "NetServer/ServerSettings.h"
#include "Platform/ProcessProbe.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesDialog.h"

namespace {

constexpr int kServerWaitMs = 30000;
const QString kServerName = QStringLiteral("JobHubServer");

// The desktop servers this test started: the ones that carry its single-instance guard name
// (other tests run their own servers at the same time).
QList<pid_t> OwnServers() {
    const QByteArray guard = "JOBHUB_GUARD_NAME=" + qgetenv("JOBHUB_GUARD_NAME");
    QList<pid_t> own;
    for (pid_t pid : platform::FindProcesses(kServerName)) {
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environment.open(QIODevice::ReadOnly) &&
            environment.readAll().split('\0').contains(guard))
            own << pid;
    }
    return own;
}

bool Listens(quint16 port) {
    farmtest::TestPeer probe;
    return probe.Connect(port, 100);
}

// The addresses TCP sockets of this machine listen on at port (IPv4; the server has no other).
QStringList ListeningAddresses(quint16 port) {
    constexpr int kLocalAddress = 1;
    constexpr int kState = 3;
    const QByteArray kListen = "0A";
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return {QStringLiteral("unreadable")};
    QStringList addresses;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() <= kState || fields.at(kState) != kListen) continue;
        const QList<QByteArray> local = fields.at(kLocalAddress).split(':');
        if (local.size() != 2 || local.at(1).toUInt(nullptr, 16) != port) continue;
        // The address as the kernel holds it (network order), printed as a native number.
        addresses << QHostAddress(ntohl(local.at(0).toUInt(nullptr, 16))).toString();
    }
    return addresses;
}

// A console window that starts and stops the real desktop server of the build's program
// folder, and finds only this test's servers running.
class RestartingWindow : public MainWindow {
public:
    RestartingWindow() {
        m_lostConnectionPauseMs = 0;
        SetLocalHostName(QStringLiteral("127.0.0.1"));
        SetProgramFolder(farmtest::ProgramFolder());
        UpdateConnectionUI();
    }
    // Runs on the dialog instead of exec(); returns the dialog's result.
    std::function<int(fhnr::PreferencesDialog&)> preferences;

protected:
    int RunPreferencesDialog(fhnr::PreferencesDialog& dialog) override {
        return preferences(dialog);
    }
    // The pause after the stop request stands for the server's stop: wait for exactly that.
    void Pause(int ms) override {
        if (ms > 0) farmtest::WaitUntil([] { return OwnServers().isEmpty(); }, kServerWaitMs);
    }
};

}  // namespace

class PreferencesRestartE2ETest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void newPortAndLanguageSurviveTheRestartOfTheLocalServer();
    void aLocalServerStaysOnLoopbackAfterThePortChange();

private:
    quint16 m_port = 0;
};

void PreferencesRestartE2ETest::init() {
    SetConsoleProcessProbe(
        [](const QString& name) { return name == kServerName && !OwnServers().isEmpty(); });
    SetConsoleCommandLineProbe([](const QString& name, QStringList* commandLine) {
        const QList<pid_t> own = OwnServers();
        return name == kServerName && !own.isEmpty() &&
               platform::ProcessCommandLine(own.first(), commandLine);
    });
    // The servers announce themselves on a discovery port of this test's own.
    QSettings(fhnr::OrganisationName(), fhnr::ApplicationName())
        .setValue(QStringLiteral("DiscoveryPort"), int(farmtest::FreePort()));
    // The port the console starts the local server on comes from the settings document.
    m_port = farmtest::FreePort();
    ServerSettings settings;
    settings.Load(ServerWorkingFolder());
    QVERIFY(settings.SetPort(m_port));
    QVERIFY(settings.Save());
}

void PreferencesRestartE2ETest::cleanup() {
    fhnr::NetMonitor::Instance()->Disconnect(true);
    for (pid_t pid : OwnServers()) ::kill(pid, SIGTERM);
    QVERIFY(farmtest::WaitUntil([] { return OwnServers().isEmpty(); }, kServerWaitMs));
}

// Measured before: the old server's stop wrote back the language it had loaded, and the new
// server kept it: the console's language choice was lost.
void PreferencesRestartE2ETest::newPortAndLanguageSurviveTheRestartOfTheLocalServer() {
    RestartingWindow window;
    window.Form()->action_StartServer->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(window.CurrentConnection(), kServerWaitMs);
    QCOMPARE(OwnServers().size(), 1);
    const pid_t first = OwnServers().first();

    const quint16 newPort = farmtest::FreePort();
    QStringList shown;
    window.preferences = [&](fhnr::PreferencesDialog& dialog) {
        dialog.SetInformationHandler([&shown](const QString& text) { shown << text; });
        Ui_PreferencesDialog* ui = dialog.Form();
        const int german = ui->language->findData(QStringLiteral("german"));
        if (german < 0) return int(QDialog::Rejected);
        ui->language->setCurrentIndex(german);
        ui->customPortRadioBtn->setChecked(true);
        ui->serverPortLineEdit->setText(QString::number(newPort));
        dialog.accept();
        return dialog.result();
    };
    window.Form()->action_Preferences->trigger();
    QCOMPARE(shown.size(), 2);  // the language and the server settings take effect at a restart

    // The server came back on the new port, and the console is connected to it.
    QVERIFY(farmtest::WaitUntil(
        [&] { return !OwnServers().isEmpty() && !OwnServers().contains(first); }));
    QVERIFY(Listens(newPort));
    QVERIFY(!Listens(m_port));
    QVERIFY(window.CurrentConnection());
    QCOMPARE(window.StatusLabel()->text(), QString("Connected  -  127.0.0.1:%1").arg(newPort));

    // The document holds both choices after the old server's stop and the new server's start.
    ServerSettings stored;
    stored.Load(ServerWorkingFolder());
    QCOMPARE(stored.Port(), newPort);
    QCOMPARE(stored.Language(), QStringLiteral("german"));
}

// Measured before: the server came back with --port only, listening on 0.0.0.0, and without
// its log file.
void PreferencesRestartE2ETest::aLocalServerStaysOnLoopbackAfterThePortChange() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString log = folder.filePath(QStringLiteral("server log.txt"));
    QVERIFY(QProcess::startDetached(farmtest::ProgramFolder() + QStringLiteral("/JobHubServer"),
                                    {QStringLiteral("--local"), QStringLiteral("--port"),
                                     QString::number(m_port), QStringLiteral("--log"), log}));
    QVERIFY(farmtest::WaitUntil([&] { return Listens(m_port); }, kServerWaitMs));
    QCOMPARE(ListeningAddresses(m_port), QStringList{"127.0.0.1"});
    RestartingWindow window;
    window.ConnectToServer(QStringLiteral("127.0.0.1"), m_port, true);
    QVERIFY(window.CurrentConnection());
    QCOMPARE(OwnServers().size(), 1);
    const pid_t first = OwnServers().first();

    const quint16 newPort = farmtest::FreePort();
    window.preferences = [&](fhnr::PreferencesDialog& dialog) {
        dialog.SetInformationHandler([](const QString&) {});
        dialog.Form()->customPortRadioBtn->setChecked(true);
        dialog.Form()->serverPortLineEdit->setText(QString::number(newPort));
        dialog.accept();
        return dialog.result();
    };
    window.Form()->action_Preferences->trigger();

    QVERIFY(farmtest::WaitUntil(
        [&] { return !OwnServers().isEmpty() && !OwnServers().contains(first); }));
    QVERIFY(farmtest::WaitUntil([&] { return Listens(newPort); }, kServerWaitMs));
    QCOMPARE(ListeningAddresses(newPort), QStringList{"127.0.0.1"});
    QVERIFY(window.CurrentConnection());
    QStringList commandLine;
    QVERIFY(platform::ProcessCommandLine(OwnServers().first(), &commandLine));
    QCOMPARE(commandLine.mid(1),
             (QStringList{"--port", QString::number(newPort), "--local", "--log", log}));
    // The log file goes on with the new server's banner.
    QVERIFY(farmtest::WaitUntil([&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) &&
               file.readAll().contains(
                   QStringLiteral("port number      : %1").arg(newPort).toUtf8());
    }));
}

FARM_ADMIN_TEST_MAIN(PreferencesRestartE2ETest)
#include "PreferencesRestartE2ETest.moc"
