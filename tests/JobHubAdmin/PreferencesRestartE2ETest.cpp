// The console's Preferences against the real desktop server it started on this machine: a new
// port and a new language chosen while the server runs. The console writes both into the
// server's settings document and restarts the server; the server must come back on the new
// port, the language must still be the chosen one after the old server's stop, and the
// console must be connected to the new server. A server started elsewhere (another working
// directory, working folder and program file) comes back there. And a server the console
// starts that ends at once (a refused working folder, a port in use) is reported with why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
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
    void aServerStartedElsewhereComesBackThere();
    void aServerThatEndsAtOnceIsReportedWithWhy_data();
    void aServerThatEndsAtOnceIsReportedWithWhy();

private:
    // Connects the window to the server that listens on m_port (the only one of this test's),
    // chooses newPort in the preferences and waits until the server started again takes
    // connections there and the window is connected; that server's process id, 0 when any
    // step failed.
    pid_t RestartOnNewPort(RestartingWindow& window, quint16 newPort);

    quint16 m_port = 0;
};

pid_t PreferencesRestartE2ETest::RestartOnNewPort(RestartingWindow& window, quint16 newPort) {
    window.ConnectToServer(QStringLiteral("127.0.0.1"), m_port, true);
    const QList<pid_t> before = OwnServers();
    if (!window.CurrentConnection() || before.size() != 1) return 0;
    window.preferences = admintest::ChooseServerPort(newPort);
    window.Form()->action_Preferences->trigger();
    const bool restarted =
        farmtest::WaitUntil(
            [&] { return !OwnServers().isEmpty() && !OwnServers().contains(before.first()); }) &&
        farmtest::WaitUntil([&] { return Listens(newPort); }, kServerWaitMs);
    return restarted && window.CurrentConnection() ? OwnServers().first() : 0;
}

void PreferencesRestartE2ETest::init() {
    SetConsoleProcessProbe(
        [](const QString& name) { return name == kServerName && !OwnServers().isEmpty(); });
    SetConsoleProcessStartProbe([](const QString& name, platform::ProcessStart* start) {
        const QList<pid_t> own = OwnServers();
        return name == kServerName && !own.isEmpty() &&
               platform::ReadProcessStart(own.first(), start);
    });
    // No server remembered from an earlier test, and the servers announce themselves on a
    // discovery port of this test's own.
    QSettings(fhnr::OrganisationName(), fhnr::ApplicationName()).clear();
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
    const quint16 newPort = farmtest::FreePort();
    const pid_t restarted = RestartOnNewPort(window, newPort);
    QVERIFY(restarted != 0);
    QCOMPARE(ListeningAddresses(newPort), QStringList{"127.0.0.1"});
    QStringList commandLine;
    QVERIFY(platform::ProcessCommandLine(restarted, &commandLine));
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

namespace {

// A TCP socket bound to the port on every address but not listening: the server cannot bind
// the port, and a connection attempt is refused. -1 on failure; the caller closes it.
int HoldPort(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Measured before: the server came back in the console's working directory (its relative log
// file with it), on the console's working folder (its queues seemed gone), and from the
// console's folder whatever program file had run.
void PreferencesRestartE2ETest::aServerStartedElsewhereComesBackThere() {
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString directory = QFileInfo(elsewhere.path()).canonicalFilePath();
    const QString program = directory + "/bin/" + kServerName;
    const QString workingFolder = directory + "/server work";
    QVERIFY(QDir().mkpath(directory + "/bin"));
    QVERIFY(QFile::copy(farmtest::ProgramFolder() + "/" + kServerName, program));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("JOBHUB_WORKDIR", workingFolder);
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(directory);
    process.setProgram(program);
    process.setArguments({"--local", "--port", QString::number(m_port), "--log", "rel.log"});
    QVERIFY(process.startDetached());
    QVERIFY(farmtest::WaitUntil([&] { return Listens(m_port); }, kServerWaitMs));
    RestartingWindow window;
    const quint16 newPort = farmtest::FreePort();
    const pid_t restarted = RestartOnNewPort(window, newPort);
    QVERIFY(restarted != 0);
    platform::ProcessStart start;
    QVERIFY(platform::ReadProcessStart(restarted, &start));
    QCOMPARE(start.workingDirectory, directory);
    QCOMPARE(start.executable, program);
    QCOMPARE(start.environment.value("JOBHUB_WORKDIR"), workingFolder);
    // The relative log file goes on in the server's directory, and the server keeps its
    // working folder: the new port is stored there.
    QVERIFY(farmtest::WaitUntil([&] {
        return ReadAll(directory + "/rel.log")
            .contains(QStringLiteral("port number      : %1").arg(newPort).toUtf8());
    }));
    ServerSettings stored;
    stored.Load(workingFolder);
    QCOMPARE(stored.Port(), newPort);
}

void PreferencesRestartE2ETest::aServerThatEndsAtOnceIsReportedWithWhy_data() {
    QTest::addColumn<bool>("openFolder");  // the working folder is one others may write
    QTest::addColumn<QString>("why");      // what the History names after the exit code
    QTest::newRow("refused working folder")
        << true << "JobHubServer: Unable to use the working folder - terminating: the folder ";
    QTest::newRow("port in use")
        << false
        << "JobHubServer: Failed to start a new server - possibly another server is "
           "running or the port '%1' is used by another application on this machine.";
}

// Measured before: "Failed to connect to server on 127.0.0.1:<port> - connection refused",
// whatever made the server end.
void PreferencesRestartE2ETest::aServerThatEndsAtOnceIsReportedWithWhy() {
    QFETCH(bool, openFolder);
    QFETCH(QString, why);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray consoleFolder = qgetenv("JOBHUB_WORKDIR");
    const auto restore = qScopeGuard([&] { qputenv("JOBHUB_WORKDIR", consoleFolder); });
    int held = -1;
    const auto release = qScopeGuard([&] {
        if (held >= 0) ::close(held);
    });
    if (openFolder) {
        const QString open = root.filePath("open");
        ServerSettings settings;
        QVERIFY(QDir().mkpath(open));
        settings.Load(open);
        QVERIFY(settings.SetPort(m_port));
        QVERIFY(settings.Save());
        QVERIFY(::chmod(QFile::encodeName(open).constData(), 0777) == 0);
        qputenv("JOBHUB_WORKDIR", QFile::encodeName(open));
    } else {
        held = HoldPort(m_port);
        QVERIFY(held >= 0);
    }
    RestartingWindow window;
    QCOMPARE(window.ServerPort(), m_port);
    window.Form()->action_StartServer->trigger();

    const QStringList lines = admintest::LogLines(window);
    QCOMPARE(lines.value(0), QStringLiteral("Launching Fernhollows Server on this machine."));
    const QString ended =
        QStringLiteral("The server started on this machine ended at once with exit code 1: ");
    // The server's last words come last (Qt may have said something before them).
    QVERIFY2(lines.value(1).startsWith(ended), qPrintable(lines.join('\n')));
    QVERIFY2(lines.value(1).contains(openFolder ? why : why.arg(m_port)),
             qPrintable(lines.value(1)));
    QCOMPARE(lines.size(), 2);  // no connection attempt
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::HistoryTab));
    QVERIFY(OwnServers().isEmpty());
}

FARM_ADMIN_TEST_MAIN(PreferencesRestartE2ETest)
#include "PreferencesRestartE2ETest.moc"
