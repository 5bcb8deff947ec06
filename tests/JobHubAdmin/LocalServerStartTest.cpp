// The console starting the desktop server on this machine, against a fake process layer: a
// restart after a port change starts the server as it was started (program file, working
// directory, the environment variables that choose its folders); a server that cannot start
// or ends at once is reported with why, instead of a connection attempt; and what the
// preferences tell the user matches what the console then does.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>

#include "AdminTestSupport.h"
#include "FarmTestSupport/TestSupport.h"
#include "JobHubAdmin/ServerRestart.h"
#include "NetMonitor/NetMonitor.h"
#include "NetServer/ServerSettings.h"
#include "ui_MainWindow.h"

using admintest::LogLines;
using admintest::TestMainWindow;

namespace {

// This text and the ones below are compared whole with what the console shows or logs, so a change
// of wording there has to be made here too.
const QString kRestartNow =
    QStringLiteral("The server on this machine is restarted now to use the new settings.");
const QString kNotUntilRestart = QStringLiteral(
    "The server settings change will not take effect until you restart the application.");
// Checked for its absence: the restart test always supplies a command line, so the old options can
// be carried over.
const QString kOptionsUnread = QStringLiteral(
    "The options the running server was started with cannot be read: it is started again with "
    "the new port only.");
const QString kFolderUnread = QStringLiteral(
    "The working directory of the running server cannot be read: it is started again in the "
    "console's.");
const QString kEnvironmentUnread = QStringLiteral(
    "The environment of the running server cannot be read: it is started again with the "
    "console's, which may name other folders.");

// A service layer whose service program runs exactly while the service runs.
class ServiceWithItsProcess : public admintest::FakeServiceManager {
public:
    uint32_t StartLocalService(const QString& name) override {
        // The base class decides whether the start succeeds.
        const uint32_t code = FakeServiceManager::StartLocalService(name);
        // The program is listed after the base call and only if the service now runs, so a refused
        // start leaves no process behind for the console to find.
        if (running) admintest::RunningPrograms() << kServiceProgram;
        return code;
    }
    uint32_t StopLocalService(const QString& name) override {
        const uint32_t code = FakeServiceManager::StopLocalService(name);
        // The mirror of the start: if the stop is refused, running stays true and the program
        // stays listed.
        if (!running) admintest::RunningPrograms().removeAll(kServiceProgram);
        return code;
    }
};

}  // namespace

// The tests set up a pretended machine (running programs, how they were started, the service
// layer), trigger a menu action of the window, and then read back what was launched, logged or
// told. The order matters: the running programs and the window's scripted answers have to be in
// place before the action is triggered, because the action does its work within that call.
class LocalServerStartTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void restartStartsTheServerAsItWasStarted_data();
    void restartStartsTheServerAsItWasStarted();
    void aServerThatCannotStartOrEndsAtOnceIsReportedWithWhy_data();
    void aServerThatCannotStartOrEndsAtOnceIsReportedWithWhy();
    void thePreferencesSayWhatAPortChangeDoes_data();
    void thePreferencesSayWhatAPortChangeDoes();

private:
    admintest::FakeServiceManager* m_services = nullptr;
    // Filled in by FreshMachine. The preferences test enters this same port again in the row where
    // the server port must count as unchanged.
    quint16 m_serverPort = 0;
};

// Qt Test runs this before every data row, not just once per test, so programs and settings left
// by one row cannot decide the next.
void LocalServerStartTest::init() {
    m_services = admintest::FreshMachine(&m_serverPort);
}

void LocalServerStartTest::cleanup() {
    admintest::ClearMachine();
}

void LocalServerStartTest::restartStartsTheServerAsItWasStarted_data() {
    QTest::addColumn<bool>("programKept");  // the program file that runs is still there
    QTest::addColumn<bool>("folderRead");
    QTest::addColumn<bool>("environmentRead");
    // The first row reads everything; the other three each take away one piece, so a failing row
    // names the fallback that broke.
    QTest::newRow("everything read") << true << true << true;
    QTest::newRow("program file replaced") << false << true << true;
    QTest::newRow("working directory removed") << true << false << true;
    QTest::newRow("environment unreadable") << true << true << false;
}

// Measured before: the server came back in the console's working directory, with the
// console's environment (another working folder when the server had been started with
// JOBHUB_WORKDIR) and from the console's folder, whatever program file had run.
void LocalServerStartTest::restartStartsTheServerAsItWasStarted() {
    QFETCH(bool, programKept);
    QFETCH(bool, folderRead);
    QFETCH(bool, environmentRead);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString program = elsewhere.filePath(kServerProgram);
    QFile file(program);
    // Opening for writing creates the empty file, and the owner's execute permission then makes it
    // look like a program that could be started from this folder.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));

    // The values are chosen to show where a variable came from: the folder variables must follow
    // the server, DISPLAY must not, and SERVER_ONLY must not be passed on at all.
    QProcessEnvironment serverEnvironment;
    serverEnvironment.insert("JOBHUB_WORKDIR", elsewhere.filePath("work"));
    serverEnvironment.insert("HOME", elsewhere.filePath("home"));
    serverEnvironment.insert("DISPLAY", ":server");
    serverEnvironment.insert("SERVER_ONLY", "not a folder variable");
    // A reference, so the assignments below fill the entry for this program in place.
    platform::ProcessStart& start = admintest::RunningStarts()[kServerProgram];
    start.commandLine = {program, "--log", "rel.log"};
    // An empty path stands for a program file that is gone. The command line above still names the
    // old path in that row, so the launch check also shows that its first word is not used as a
    // substitute.
    start.executable = programKept ? program : QString();
    start.workingDirectory = folderRead ? elsewhere.path() : QString();
    start.environment = serverEnvironment;
    start.environmentRead = environmentRead;
    admintest::RunningPrograms() << kServerProgram;

    admintest::ScriptedServer server;
    admintest::RestartingWindow window;
    window.AddProgram(kServerProgram);
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    // Checked before the preferences are opened, so that a failed connection is not mistaken later
    // for a restart that did not happen.
    QVERIFY(window.CurrentConnection());
    const quint16 newPort = farmtest::FreePort();
    // The function stands in for the user in the dialog and has to be set before the action that
    // opens it.
    window.preferences = admintest::ChooseServerPort(newPort);
    window.on_action_Preferences_triggered();

    // The reference to the first launch below relies on this: QCOMPARE leaves the test when the
    // list is empty.
    QCOMPARE(window.launches.size(), 1);
    const platform::ProgramLaunch& launch = window.launches.first();
    // With the program file gone, the restart falls back to the server program in the console's
    // own folder.
    QCOMPARE(launch.program, programKept ? program : window.ProgramFolder() + "/" + kServerProgram);
    // The new port comes first and the old options follow. The program path, first in the old
    // command line, is not repeated: {program, --log, rel.log} becomes {--port, N, --log,
    // rel.log}.
    QCOMPARE(launch.arguments,
             (QStringList{"--port", QString::number(newPort), "--log", "rel.log"}));
    // An empty directory leaves the new process in the console's working directory, as the logged
    // notice says.
    QCOMPARE(launch.workingDirectory, folderRead ? elsewhere.path() : QString());
    const QProcessEnvironment console = QProcessEnvironment::systemEnvironment();
    // The folder variables are taken from one environment as a whole: the server's if it could be
    // read, otherwise the console's.
    const QProcessEnvironment& expected = environmentRead ? serverEnvironment : console;
    // The "<unset>" default tells a variable that is missing from one that is set but empty; both
    // sides have to agree on that too.
    for (const QString& name : ServerFolderVariables())
        QCOMPARE(launch.environment.value(name, "<unset>"), expected.value(name, "<unset>"));
    // Everything else (the display above all) is the console's.
    QCOMPARE(launch.environment.value("DISPLAY", "<unset>"), console.value("DISPLAY", "<unset>"));
    QVERIFY(!launch.environment.contains("SERVER_ONLY"));

    const QStringList lines = LogLines(window);
    QVERIFY(!lines.contains(kOptionsUnread));
    // A fallback is logged exactly when it was used, so these comparisons fail for a missing
    // notice as well as for a needless one.
    QCOMPARE(lines.contains(kFolderUnread), !folderRead);
    QCOMPARE(lines.contains(kEnvironmentUnread), !environmentRead);
    if (!folderRead) QCOMPARE(admintest::LineColour(window, kFolderUnread), QColor(Qt::darkYellow));
}

void LocalServerStartTest::aServerThatCannotStartOrEndsAtOnceIsReportedWithWhy_data() {
    QTest::addColumn<QString>("startError");  // the start fails with it when set
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("errorOutput");
    QTest::addColumn<QString>("reported");
    // The output ends with a line break, which must not show up in the report.
    QTest::newRow("refused working folder")
        << QString() << 1 << 0
        << "JobHubServer: Unable to use the working folder - terminating: the folder /w of u "
           "with mode 0777 may be written by group or others.\n"
        << "The server started on this machine ended at once with exit code 1: JobHubServer: "
           "Unable to use the working folder - terminating: the folder /w of u with mode 0777 "
           "may be written by group or others.";
    // Of seven lines the last five are kept and joined by spaces, so "one" and "two" are dropped.
    QTest::newRow("only the last lines")
        << QString() << 1 << 0 << "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"
        << "The server started on this machine ended at once with exit code 1: three four five "
           "six seven";
    // With no output to quote, the sentence says so instead of ending in an empty part after a
    // colon.
    QTest::newRow("without a word")
        << QString() << 3 << 0 << QString()
        << "The server started on this machine ended at once with exit code 3 and did not say "
           "why.";
    // A signal takes precedence over the exit code: the code is 0 here, yet the end is reported as
    // a failure.
    QTest::newRow("killed")
        << QString() << 0 << 9 << QString()
        << "The server started on this machine was ended at once by signal 9 (Killed).";
    // The folder is not known until a window exists, so %1 is filled in by the test itself.
    QTest::newRow("not started") << "Permission denied" << 0 << 0 << QString()
                                 << "Unable to start the server %1/JobHubServer: Permission denied";
}

// Measured before: the History said only that the connection was refused (the console
// connected to a port nobody listened on).
void LocalServerStartTest::aServerThatCannotStartOrEndsAtOnceIsReportedWithWhy() {
    QFETCH(QString, startError);
    QFETCH(int, exitCode);
    QFETCH(int, signal);
    QFETCH(QString, errorOutput);
    QFETCH(QString, reported);
    TestMainWindow window;
    window.AddProgram(kServerProgram);
    // An empty text lets the start succeed, and the scripted end below then applies; a text makes
    // the start itself fail.
    window.startError = startError;
    window.startedEndAtOnce = true;
    window.startedEnd.exitCode = exitCode;
    window.startedEnd.signal = signal;
    window.startedEnd.errorOutput = errorOutput;
    // Begins on another tab, so that the switch to History checked below can be seen.
    window.Form()->tabWidget->setCurrentIndex(MainWindow::AgentsTab);
    window.on_action_StartServer_triggered();

    // QString::arg prints a warning when the text has no place marker, so it is called just for
    // the row that has one.
    if (reported.contains("%1")) reported = reported.arg(window.ProgramFolder());
    // The whole log is compared: a third line, such as one about a connection attempt, would fail
    // the test.
    QCOMPARE(LogLines(window),
             (QStringList{"Launching Fernhollows Server on this machine.", reported}));
    QCOMPARE(admintest::LineColour(window, reported), QColor(Qt::red));
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::HistoryTab));
    QVERIFY(!window.CurrentConnection());
}

void LocalServerStartTest::thePreferencesSayWhatAPortChangeDoes_data() {
    QTest::addColumn<QString>("running");  // the server program that runs, if any
    QTest::addColumn<bool>("portChanged");
    QTest::addColumn<bool>("rights");  // to manage services
    QTest::addColumn<QString>("told");
    QTest::newRow("desktop server") << kServerProgram << true << true << kRestartNow;
    QTest::newRow("service") << kServiceProgram << true << true << kRestartNow;
    // The service runs, but the console may not restart it, so it must not promise to.
    QTest::newRow("service without the rights")
        << kServiceProgram << true << false << kNotUntilRestart;
    QTest::newRow("no server") << QString() << true << true << kNotUntilRestart;
    // The server port stays the same, so the running server is left alone although another setting
    // changed.
    QTest::newRow("only the discovery port") << kServerProgram << false << true << kNotUntilRestart;
}

// Measured before: "will not take effect until you restart the application", and then the
// console restarted the server at once.
void LocalServerStartTest::thePreferencesSayWhatAPortChangeDoes() {
    QFETCH(QString, running);
    QFETCH(bool, portChanged);
    QFETCH(bool, rights);
    QFETCH(QString, told);
    if (!running.isEmpty()) admintest::RunningPrograms() << running;
    auto services = std::make_unique<ServiceWithItsProcess>();
    // Both flags get the result of the comparison: the service exists and runs in the rows that
    // name the service program.
    services->exists = services->running = running == kServiceProgram;
    services->canManage = rights;
    // Taken before the move, which leaves services null. The object then belongs to the console,
    // and this pointer is used only to read the recorded calls.
    ServiceWithItsProcess* calls = services.get();
    // Replaces the service layer that init installed, and has to happen before the window is built
    // and asks about the service.
    SetConsoleServiceManager(std::move(services));
    admintest::ScriptedServer server;
    admintest::RestartingWindow window;
    window.AddProgram(kServerProgram);
    window.AddProgram(kServiceProgram);
    window.ShowDiscoveryPort();
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    const quint16 port = portChanged ? farmtest::FreePort() : m_serverPort;
    QStringList messages;
    window.preferences = [&](fhnr::PreferencesDialog& dialog) {
        // The discovery port is changed in every row, so there is a change to report even where
        // the server port stays.
        dialog.Form()->discoveryPortLineEdit->setText(QString::number(farmtest::FreePort()));
        // ChooseServerPort returns a function, called at once with the same dialog; it enters the
        // port and collects what the user is told.
        return admintest::ChooseServerPort(port, &messages)(dialog);
    };
    window.on_action_Preferences_triggered();
    QCOMPARE(messages, QStringList{told});
    // A desktop server restarts as one newly started program, a service as a stop followed by a
    // start. Either counts, since the promise in the dialog is the same for both.
    const bool restarted =
        window.startedPrograms.size() == 1 || calls->calls == QStringList({"stop", "start"});
    // Compares the deed with the words: a restart that was not announced fails just like an
    // announced one that did not happen.
    QCOMPARE(restarted, told == kRestartNow);
}

FARM_ADMIN_TEST_MAIN(LocalServerStartTest)
#include "LocalServerStartTest.moc"
