// Starting and stopping the server on this machine from the console, against a fake service
// layer and a fake process probe: the messages by error code, the privileges box, which
// operations run in which state, the menu's enable states, the desktop server's start, and
// the restart that follows a port change in the preferences.
#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTextBlock>

#include "AdminTestSupport.h"
#include "FarmTestSupport/NextMessageBox.h"
#include "FarmTestSupport/TestSupport.h"
#include "JobHubAdmin/PreferencesDialog.h"
#include "NetMonitor/NetMonitor.h"
#include "NetServer/ServerSettings.h"
#include "NetWidgets/LogTextEdit.h"
#include "ui_MainWindow.h"
#include "ui_PreferencesDialog.h"

using admintest::FakeServiceManager;
using admintest::LogLines;
using admintest::TestMainWindow;

namespace {

// The History lines that are not about connecting (a successful service start connects to
// the local server, which is not there in these tests).
QStringList ServiceLines(const MainWindow& window) {
    // Lines are dropped by their opening words and the rest keep their order. "Successfully
    // disconnected from server" matches neither prefix, so it stays and has to be listed where a
    // running service is stopped on the way to its removal.
    QStringList lines;
    for (const QString& line : LogLines(window))
        if (!line.startsWith("Attempting to connect") && !line.startsWith("Failed to connect"))
            lines << line;
    return lines;
}

// Compared as a whole with the text of the critical box, so a changed word or line break in the
// console's message fails the rows without rights.
const QString kNoRightsStart =
    "Additional privileges are required to perform this action.\n\nTo start the service, this "
    "application must be run as an administrator.";
const QString kNoRightsStop =
    "Additional privileges are required to perform this action.\n\nTo stop the service, this "
    "application must be run as an administrator.";
const QString kNoRightsRemove =
    "Additional privileges are required to perform this action.\n\nTo remove the service, this "
    "application must be run as an administrator.";

}  // namespace

// Qt Test pairs a slot with its table by name (startService with startService_data) and runs init
// and cleanup around every row, so no row sees the fake services or running programs of the one
// before. A test first sets up the fake machine, then calls a window's action handler directly,
// and compares the calls that reached the service layer with the lines in the History.
class ServiceControlTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void errorNames_data();
    void errorNames();
    void startService_data();
    void startService();
    void stopService_data();
    void stopService();
    void removeService_data();
    void removeService();
    void menuStates_data();
    void menuStates();
    void serviceUnderSystemd();
    void startDesktopServer();
    void preferencesPortChangeRestartsLocalServer();
    void restartAfterAPortChangeKeepsTheServersOptions_data();
    void restartAfterAPortChangeKeepsTheServersOptions();
    void preferencesDiscoveryPort();
    void preferencesNotSavedGoesToHistory();
    void preferencesNotSavedRestartsNothing_data();
    void preferencesNotSavedRestartsNothing();

private:
    // Set again by init for each row; a test fills in its states and result codes before the
    // action and reads the recorded calls afterwards. Nothing here deletes it.
    FakeServiceManager* m_services = nullptr;
    // Filled in by FreshMachine; the port the console is expected to use until a test chooses
    // another one.
    quint16 m_serverPort = 0;
};

// Has to come before a test builds its window: the tests expect a new window to report
// m_serverPort as its server port.
void ServiceControlTest::init() {
    m_services = admintest::FreshMachine(&m_serverPort);
}

void ServiceControlTest::cleanup() {
    admintest::ClearMachine();
}

// A code without a name of its own is shown with its number. 1057 is such a code although its
// neighbour 1056 has a name, so the lookup has to match exactly and not by range.
void ServiceControlTest::errorNames_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("0") << 0u << "UNKNOWN (0)";
    QTest::newRow("5") << 5u << "ERROR_ACCESS_DENIED";
    QTest::newRow("7") << 7u << "UNKNOWN (7)";
    QTest::newRow("1053") << 1053u << "ERROR_SERVICE_REQUEST_TIMEOUT";
    QTest::newRow("1056") << 1056u << "ERROR_SERVICE_ALREADY_RUNNING";
    QTest::newRow("1057") << 1057u << "UNKNOWN (1057)";
    QTest::newRow("1060") << 1060u << "ERROR_SERVICE_DOES_NOT_EXIST";
    QTest::newRow("1073") << 1073u << "ERROR_SERVICE_EXISTS";
    QTest::newRow("1083") << 1083u << "ERROR_SERVICE_NOT_IN_EXE";
    QTest::newRow("1243") << 1243u << "ERROR_SERVICE_NOT_FOUND";
}

void ServiceControlTest::errorNames() {
    QFETCH(uint, code);
    QFETCH(QString, name);
    QCOMPARE(ServiceErrorName(code), name);
}

// The first five columns set up the fake service layer, the last three say what has to follow: the
// calls in their order, the History without its connection lines, and whether a connection to the
// local server is tried.
void ServiceControlTest::startService_data() {
    QTest::addColumn<bool>("canManage");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("running");
    QTest::addColumn<uint>("installCode");
    QTest::addColumn<uint>("startCode");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("connects");

    const QString begin = "Start Network Rendering service.";
    // Not even the opening line appears, so the running state has to be checked before anything is
    // written to the History.
    QTest::newRow("already running: nothing at all")
        << true << true << true << 0u << 0u << QStringList{} << QStringList{} << false;
    // The service is missing too, yet no install is tried: the rights are checked before the
    // service layer is asked to change anything.
    QTest::newRow("no rights") << false << false << false << 0u << 0u << QStringList{}
                               << QStringList{begin, "Insufficient privileges to start service"}
                               << false;
    // A missing service is installed first and then started, all within one action of the user.
    QTest::newRow("installed and started")
        << true << false << false << 0u << 0u << QStringList{"install", "start"}
        << QStringList{begin, "Network Rendering service started"} << true;
    QTest::newRow("started") << true << true << false << 0u << 0u << QStringList{"start"}
                             << QStringList{begin, "Network Rendering service started"} << true;
    // Code 5 from the install ends the action: no start follows, and the line names the error as
    // ERROR_ACCESS_DENIED.
    QTest::newRow("install refused")
        << true << false << false << 5u << 0u << QStringList{"install"}
        << QStringList{begin, "Unable to start Network Rendering service (ERROR_ACCESS_DENIED)"}
        << false;
    // The service exists, so start is the first call, and its code 1053 is the one reported. A
    // failed start leads to no connection attempt.
    QTest::newRow("start timed out") << true << true << false << 0u << 1053u << QStringList{"start"}
                                     << QStringList{begin,
                                                    "Unable to start Network Rendering service "
                                                    "(ERROR_SERVICE_REQUEST_TIMEOUT)"}
                                     << false;
}

void ServiceControlTest::startService() {
    QFETCH(bool, canManage);
    QFETCH(bool, exists);
    QFETCH(bool, running);
    QFETCH(uint, installCode);
    QFETCH(uint, startCode);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    QFETCH(bool, connects);
    m_services->canManage = canManage;
    m_services->exists = exists;
    m_services->running = running;
    m_services->installCode = installCode;
    m_services->startCode = startCode;

    TestMainWindow window;
    // Leaves the History tab first, so that the check at the end proves the failure itself brought
    // the History to the front.
    window.Form()->tabWidget->setCurrentIndex(MainWindow::AgentsTab);
    window.on_action_StartService_triggered();
    QCOMPARE(m_services->calls, calls);
    QCOMPARE(ServiceLines(window), lines);
    QCOMPARE(window.criticals, canManage ? QStringList{} : QStringList{kNoRightsStart});
    // Looks in the unfiltered lines, because ServiceLines removes exactly the line in question.
    // The comparison works both ways: a row with connects false fails when the attempt is there.
    QCOMPARE(LogLines(window).contains(
                 QString("Attempting to connect to server on 127.0.0.1:%1 ... ").arg(m_serverPort)),
             connects);
    // The recorded program is only meaningful after an install; in the other rows the service
    // layer was never given one.
    if (calls.contains("install"))
        QCOMPARE(m_services->installedProgram, window.ProgramFolder() + "/JobHubService");
    // Only the two refused rows end in a line that begins with "Unable". The row without rights
    // ends in "Insufficient privileges", so its tab is not checked here.
    const bool failed = !lines.isEmpty() && lines.last().startsWith("Unable");
    if (failed) QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::HistoryTab));
}

void ServiceControlTest::stopService_data() {
    QTest::addColumn<bool>("canManage");
    QTest::addColumn<bool>("running");
    QTest::addColumn<uint>("stopCode");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("last");

    QTest::newRow("running, stopped")
        << true << true << 0u << QStringList{"stop"} << "Network Rendering service stopped.";
    // A service that is already stopped counts as a success: no call to the layer, but the same
    // closing line as after a real stop.
    QTest::newRow("not running") << true << false << 0u << QStringList{}
                                 << "Network Rendering service stopped.";
    // The line carries the name of the code the layer returned: 1061 becomes
    // ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
    QTest::newRow("stop refused") << true << true << 1061u << QStringList{"stop"}
                                  << "Unable to stop Network Rendering service at this point "
                                     "(ERROR_SERVICE_CANNOT_ACCEPT_CTRL)";
    // The service runs and could be stopped, but without rights the layer is not called at all.
    QTest::newRow("no rights") << false << true << 0u << QStringList{}
                               << "Insufficient privileges to stop service";
}

void ServiceControlTest::stopService() {
    QFETCH(bool, canManage);
    QFETCH(bool, running);
    QFETCH(uint, stopCode);
    QFETCH(QStringList, calls);
    QFETCH(QString, last);
    m_services->canManage = canManage;
    // Installed in every row; only running, the rights and the result code vary.
    m_services->exists = true;
    m_services->running = running;
    m_services->stopCode = stopCode;

    TestMainWindow window;
    window.on_action_StopService_triggered();
    QCOMPARE(m_services->calls, calls);
    // Only the first and the last line are compared, so what a stop reports in between, such as
    // the end of a server connection, does not matter here. The removal test compares the whole
    // list.
    const QStringList lines = ServiceLines(window);
    QCOMPARE(lines.first(), QString("Stopping Network Rendering service."));
    QCOMPARE(lines.last(), last);
    QCOMPARE(window.criticals, canManage ? QStringList{} : QStringList{kNoRightsStop});
}

void ServiceControlTest::removeService_data() {
    QTest::addColumn<bool>("canManage");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("running");
    QTest::addColumn<uint>("removeCode");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");

    const QString begin = "Remove Network Rendering service.";
    const QString removed = "Network Rendering service removed";
    // With nothing installed the goal is already reached: removal is reported as done without a
    // call to the layer.
    QTest::newRow("not installed")
        << true << false << false << 0u << QStringList{} << QStringList{begin, removed};
    QTest::newRow("stopped") << true << true << false << 0u << QStringList{"remove"}
                             << QStringList{begin, removed};
    // The removal goes through the ordinary stop, whose own lines appear between the opening and
    // the closing one. The order of the calls matters: stop has to come before remove.
    QTest::newRow("running: stopped first")
        << true << true << true << 0u << QStringList{"stop", "remove"}
        << QStringList{begin, "Stopping Network Rendering service.",
                       "Successfully disconnected from server",
                       "Network Rendering service stopped.", removed};
    // Code 1072 from the layer replaces the closing line, so a refused removal is never reported
    // as done.
    QTest::newRow("removal refused")
        << true << true << false << 1072u << QStringList{"remove"}
        << QStringList{begin,
                       "Unable to remove Network Rendering service at this point "
                       "(ERROR_SERVICE_MARKED_FOR_DELETE)"};
    // Differs from the next row only in that a service exists. Rights are asked for only when
    // there is something to remove; with nothing installed the same user gets the plain success
    // line.
    QTest::newRow("no rights") << false << true << false << 0u << QStringList{}
                               << QStringList{begin, "Insufficient privileges to remove service"};
    QTest::newRow("no rights, nothing installed")
        << false << false << false << 0u << QStringList{} << QStringList{begin, removed};
}

void ServiceControlTest::removeService() {
    QFETCH(bool, canManage);
    QFETCH(bool, exists);
    QFETCH(bool, running);
    QFETCH(uint, removeCode);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    m_services->canManage = canManage;
    m_services->exists = exists;
    m_services->running = running;
    m_services->removeCode = removeCode;

    TestMainWindow window;
    window.on_action_RemoveService_triggered();
    QCOMPARE(m_services->calls, calls);
    QCOMPARE(ServiceLines(window), lines);
    // The box belongs to one combination only, no rights and an installed service; a user without
    // rights and without a service must not see it.
    QCOMPARE(window.criticals, !canManage && exists ? QStringList{kNoRightsRemove} : QStringList{});
}

// The first five columns describe the machine, the last one lists the four menu entries in the
// fixed order that menuStates uses for its actions.
void ServiceControlTest::menuStates_data() {
    QTest::addColumn<bool>("programsPresent");
    QTest::addColumn<bool>("serverRunning");
    QTest::addColumn<bool>("serviceInstalled");
    QTest::addColumn<bool>("serviceRunning");
    QTest::addColumn<bool>("underSystemd");  // a JobHubService the service layer did not start
    // Expected: start server, start service, stop service, remove service.
    QTest::addColumn<QList<bool>>("enabled");

    // Nothing runs here either, yet both start entries are off: a program that is not in the
    // program folder cannot be offered for a start.
    QTest::newRow("programs missing")
        << false << false << false << false << false << QList<bool>{false, false, false, false};
    QTest::newRow("nothing runs") << true << false << false << false << false
                                  << QList<bool>{true, true, false, false};
    // A running desktop server turns off both start entries, its own and the service's, so the
    // menu cannot put a second server beside it.
    QTest::newRow("desktop server runs")
        << true << true << false << false << false << QList<bool>{false, false, false, false};
    // Remove needs an installed service that is not running; start service stays on, because an
    // installed service can still be started.
    QTest::newRow("service installed")
        << true << false << true << false << false << QList<bool>{true, true, false, true};
    // The menu offers no removal while the service runs, although the remove handler, when called
    // directly, stops a running service first.
    QTest::newRow("service runs") << true << false << true << true << false
                                  << QList<bool>{false, false, true, false};
    // Shown as running, as a service of the layer would be.
    QTest::newRow("service runs under systemd")
        << true << false << false << false << true << QList<bool>{false, false, true, false};
    // The process seen running decides, not the layer's stopped service: its start and removal
    // stay off until the other one has ended.
    QTest::newRow("under systemd, the layer's service installed")
        << true << false << true << false << true << QList<bool>{false, false, true, false};
}

void ServiceControlTest::menuStates() {
    QFETCH(bool, programsPresent);
    QFETCH(bool, serverRunning);
    QFETCH(bool, serviceInstalled);
    QFETCH(bool, serviceRunning);
    QFETCH(bool, underSystemd);
    QFETCH(QList<bool>, enabled);
    m_services->exists = serviceInstalled;
    m_services->running = serviceRunning;
    // Two sources are faked side by side: the process list and the service layer. A service the
    // layer runs shows in both; under systemd the process is listed while the layer reports
    // nothing running.
    if (serverRunning) admintest::RunningPrograms() << kServerProgram;
    if (serviceRunning || underSystemd) admintest::RunningPrograms() << kServiceProgram;

    TestMainWindow window;
    if (programsPresent) {
        window.AddProgram(kServerProgram);
        window.AddProgram(kServiceProgram);
    }
    // The programs were added after the window was built, so the enable states have to be worked
    // out again before they are read.
    window.UpdateConnectionUI();
    Ui_MainWindow* ui = window.Form();
    // The same order as the lists in the enabled column; an entry moved here has to move in every
    // row as well.
    const QList<QAction*> actions{ui->action_StartServer, ui->action_StartService,
                                  ui->action_StopService, ui->action_RemoveService};
    for (int i = 0; i < actions.size(); ++i)
        QVERIFY2(actions.at(i)->isEnabled() == enabled.at(i),
                 qPrintable(actions.at(i)->objectName()));
}

// A JobHubService runs that the service layer did not start: systemd manages it. The console
// neither installs nor starts a second one, and a stop says where to stop it.
void ServiceControlTest::serviceUnderSystemd() {
    // Only the process list is changed; the service layer stays as init left it. That difference
    // is what marks the service as systemd's.
    admintest::RunningPrograms() << kServiceProgram;
    QVERIFY(ServiceIsManagedBySystemd(kServiceName));
    QVERIFY(ServiceIsRunning(kServiceName));

    TestMainWindow window;
    window.AddProgram(kServiceProgram);
    window.on_action_StartService_triggered();
    // The unfiltered History is empty, so the start attempt neither announced itself nor tried to
    // connect.
    QCOMPARE(m_services->calls, QStringList{});
    QCOMPARE(LogLines(window), QStringList{});

    // Away from the History, so that the check below shows the systemd notice brought it to the
    // front.
    window.Form()->tabWidget->setCurrentIndex(MainWindow::AgentsTab);
    window.on_action_StopService_triggered();
    QCOMPARE(m_services->calls, QStringList{});
    QCOMPARE(ServiceLines(window),
             (QStringList{"Stopping Network Rendering service.",
                          "The Network Rendering service on this machine is managed by systemd: "
                          "stop it with systemctl."}));
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::HistoryTab));
    QCOMPARE(window.criticals, QStringList{});

    // The layer's own running service is not systemd's: the console stops it itself.
    m_services->exists = true;
    // The process list is the same as before; the layer's own claim to the running service is
    // enough to turn the answer round.
    m_services->running = true;
    QVERIFY(!ServiceIsManagedBySystemd(kServiceName));
    window.on_action_StopService_triggered();
    // The recorded calls were still empty after the systemd part, so this single entry comes from
    // the last action.
    QCOMPARE(m_services->calls, QStringList{"stop"});
}

void ServiceControlTest::startDesktopServer() {
    TestMainWindow window;
    window.AddProgram(kServerProgram);
    window.on_action_StartServer_triggered();
    // The command line carries the port from the settings, so the server listens where the console
    // tries to connect next.
    QCOMPARE(
        window.startedPrograms,
        QStringList{
            QString("%1/JobHubServer --port %2").arg(window.ProgramFolder()).arg(m_serverPort)});
    QStringList lines = LogLines(window);
    QCOMPARE(lines.value(0), QString("Launching Fernhollows Server on this machine."));
    QCOMPARE(lines.value(1),
             QString("Attempting to connect to server on 127.0.0.1:%1 ... ").arg(m_serverPort));

    // Already running: only the connection attempt.
    admintest::RunningPrograms() << kServerProgram;
    // The probe now finds the server, so the count of started programs has to stay at one while
    // the History goes on growing.
    window.on_action_StartServer_triggered();
    QCOMPARE(window.startedPrograms.size(), 1);
    lines = LogLines(window);
    QVERIFY(lines.last().startsWith("Failed to connect to server on 127.0.0.1"));
    // Skips the launch line and the connection attempt of the first start, at positions 0 and 1; a
    // second launch would show up in the rest.
    QVERIFY(!lines.mid(2).contains("Launching Fernhollows Server on this machine."));
}

void ServiceControlTest::preferencesPortChangeRestartsLocalServer() {
    admintest::RunningPrograms() << kServerProgram;
    TestMainWindow window;
    window.AddProgram(kServerProgram);
    QCOMPARE(window.ServerPort(), m_serverPort);

    // Unchanged port: nothing restarts, nothing connects.
    window.preferences = [](fhnr::PreferencesDialog& dialog) {
        // Takes the dialog's information texts and drops them, as this test has no use for them.
        dialog.SetInformationHandler([](const QString&) {});
        dialog.accept();
        return dialog.result();
    };
    window.on_action_Preferences_triggered();
    QVERIFY(window.startedPrograms.isEmpty());
    QVERIFY(LogLines(window).isEmpty());

    // A new port with the desktop server running: reach it on the old port, stop it, start it
    // again on the new port.
    const quint16 newPort = farmtest::FreePort();
    window.preferences = admintest::ChooseServerPort(newPort);
    admintest::RunningPrograms().clear();
    admintest::RunningPrograms() << kServerProgram;
    window.on_action_Preferences_triggered();
    QCOMPARE(window.ServerPort(), newPort);
    const QStringList lines = LogLines(window);
    QCOMPARE(lines.value(0),
             QString("Attempting to connect to server on 127.0.0.1:%1 ... ").arg(m_serverPort));
    // Nothing listens on the old port, so the connection failed and the stop finds no server to
    // talk to. The restart still has to go on to the new port.
    QVERIFY(lines.contains("Failed to disconnect to server. There is no server connection."));
    // The probe still reports the old server running, so only a connection is attempted.
    QVERIFY(lines.last().contains(QString("127.0.0.1:%1").arg(newPort)));

    // Cancelled: nothing changes.
    window.preferences = [](fhnr::PreferencesDialog&) { return int(QDialog::Rejected); };
    // The History keeps the lines of the earlier steps, so a cancelled dialog is judged by the
    // count staying the same.
    const int before = LogLines(window).size();
    window.on_action_Preferences_triggered();
    QCOMPARE(LogLines(window).size(), before);
    QCOMPARE(window.ServerPort(), newPort);
}

// Each row gives the full command line of the running server, program first, and the options that
// must survive. The program entry and every port option with its value are left out of kept, since
// the restart puts the new port in front.
void ServiceControlTest::restartAfterAPortChangeKeepsTheServersOptions_data() {
    QTest::addColumn<QStringList>("commandLine");  // empty: it cannot be read
    QTest::addColumn<QStringList>("kept");         // the options after "--port <new port>"
    // In "every port option" both "--port 6000" and "-port 6001" go, while "--discoveryport 7000"
    // stays: the name has to match whole. In "a log file named like options" the "--port" after
    // "--log" is the name of the log file, so it is kept, and "--local" after it is not taken for
    // a port value.
    const struct {
        const char* name;
        QStringList commandLine;
        QStringList kept;
    } rows[] = {
        {"local", {"/opt/farm/JobHubServer", "--local"}, {"--local"}},
        {"port, local and log",
         {"JobHubServer", "--port", "6000", "--local", "--log", "/tmp/my server.log"},
         {"--local", "--log", "/tmp/my server.log"}},
        {"any dashes and letter case",
         {"JobHubServer", "---PORT", "6000", "-Local", "--LOG", "/Tmp/S.log"},
         {"-Local", "--LOG", "/Tmp/S.log"}},
        {"every port option",
         {"JobHubServer", "--port", "6000", "--discoveryport", "7000", "-port", "6001",
          "--testing"},
         {"--discoveryport", "7000", "--testing"}},
        {"a log file named like options",
         {"JobHubServer", "--log", "--port", "--local"},
         {"--log", "--port", "--local"}},
        {"a port option without its value", {"JobHubServer", "--local", "--port"}, {"--local"}},
        {"what the server ignores",
         {"JobHubServer", "--port=6000", "port", "6001", "--local"},
         {"--port=6000", "port", "6001", "--local"}},
        {"unreadable", {}, {}},
    };
    for (const auto& row : rows) QTest::newRow(row.name) << row.commandLine << row.kept;
}

// Measured before: whatever the running server was started with, the restart gave it only
// --port: a server started with --local came back on every address.
void ServiceControlTest::restartAfterAPortChangeKeepsTheServersOptions() {
    QFETCH(QStringList, commandLine);
    QFETCH(QStringList, kept);
    admintest::RunningPrograms() << kServerProgram;
    // A reference, so the assignments below fill the entry the fake probe hands out for the
    // running server and not a copy.
    platform::ProcessStart& start = admintest::RunningStarts()[kServerProgram];
    start.commandLine = commandLine;
    start.workingDirectory = QDir::currentPath();
    start.environmentRead = true;
    // Something that really accepts the connection: the stop request can only be sent, and be seen
    // to arrive, over a live connection.
    admintest::ScriptedServer server;
    admintest::RestartingWindow window;
    window.AddProgram(kServerProgram);
    // Connects on the port the scripted server listens on, so the restart below finds the
    // connection already there.
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    QVERIFY(window.CurrentConnection());
    const quint16 newPort = farmtest::FreePort();
    window.preferences = admintest::ChooseServerPort(newPort);
    window.on_action_Preferences_triggered();

    QVERIFY(farmtest::WaitUntil([&] { return server.Received(fhnr::SERVER_TERMINATE); }));
    // The new port always comes first, then the kept options in their old order. For the row
    // "local" that gives --port, the new port, --local.
    const QStringList restartedWith = QStringList{"--port", QString::number(newPort)} + kept;
    // Compares the list of all starts, so a second start fails as well as a wrong option.
    QCOMPARE(window.startedArguments, QList<QStringList>{restartedWith});
    const QString unreadable =
        "The options the running server was started with cannot be read: it is started again "
        "with the new port only.";
    // The notice has to appear for the unreadable row and must be absent in all others, where it
    // would be untrue.
    QCOMPARE(LogLines(window).contains(unreadable), commandLine.isEmpty());
    if (commandLine.isEmpty())
        QCOMPARE(admintest::LineColour(window, unreadable), QColor(Qt::darkYellow));
}

void ServiceControlTest::preferencesDiscoveryPort() {
    QSettings settings(kOrganisationName, kServerApplicationName);
    TestMainWindow window;
    window.ShowDiscoveryPort();
    quint16 shown = 0;
    // Builds one dialog run per port. The port is captured by value because the parameter is gone
    // when the dialog opens; shown is captured by reference and receives the port the dialog
    // offered before the new one is typed in.
    const auto choose = [&shown](quint16 port) {
        return [&shown, port](fhnr::PreferencesDialog& dialog) {
            shown = dialog.DiscoveryPort();
            dialog.SetInformationHandler([](const QString&) {});
            dialog.Form()->discoveryPortLineEdit->setText(QString::number(port));
            dialog.accept();
            return dialog.result();
        };
    };
    window.preferences = choose(6100);
    window.on_action_Preferences_triggered();
    // With no setting stored the dialog offers the default, 5125.
    QCOMPARE(shown, quint16(5125));
    // Brings this object up to date with what the console stored through its own settings object
    // before the value is read.
    settings.sync();
    QCOMPARE(settings.value("DiscoveryPort").toInt(), 6100);
    QCOMPARE(window.ConnectMenuOf()->DiscoveryPort(), quint16(6100));

    // Back to the library's default: the setting goes instead of holding the default.
    window.preferences = choose(5125);
    window.on_action_Preferences_triggered();
    // The second dialog opened with 6100, so the first choice was read back from where it was
    // stored.
    QCOMPARE(shown, quint16(6100));
    settings.sync();
    QVERIFY(!settings.contains("DiscoveryPort"));
    QCOMPARE(window.ConnectMenuOf()->DiscoveryPort(), quint16(5125));
}

FARM_ADMIN_TEST_MAIN(ServiceControlTest)
// The preferences could not be saved (a working folder that cannot be made): besides the
// dialog's warning box, the History says so in red.
void ServiceControlTest::preferencesNotSavedGoesToHistory() {
    // "file" is made as an ordinary file, so "file/work" can never become a folder and saving
    // there has to fail, whatever rights the test runs with.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QByteArray workFolder = qgetenv("JOBHUB_WORKDIR");
    qputenv("JOBHUB_WORKDIR", root.filePath("file/work").toUtf8());
    TestMainWindow window;
    // Has to exist before the action: the warning box comes up while the action is still running.
    farmtest::NextMessageBox box;
    window.preferences = [](fhnr::PreferencesDialog& dialog) {
        dialog.SetInformationHandler([](const QString&) {});
        dialog.accept();
        return dialog.result();
    };
    window.on_action_Preferences_triggered();
    // Put back before the first check that follows, because a failed check leaves the function at
    // once and later tests would inherit the unusable folder.
    qputenv("JOBHUB_WORKDIR", workFolder);
    QVERIFY(box.Seen());
    const QStringList lines = LogLines(window);
    // The whole History is the one line with the box's own text, so the user reads the same
    // message in both places.
    QCOMPARE(lines, QStringList{box.Text()});
    QVERIFY(lines.first().contains(root.filePath("file/work")));
    QCOMPARE(admintest::LineColour(window, lines.first()), QColor(Qt::red));
}

// Both kinds of local server, since each is stopped and started in its own way: one as a program,
// the other through the service layer.
void ServiceControlTest::preferencesNotSavedRestartsNothing_data() {
    QTest::addColumn<QString>("running");
    QTest::newRow("desktop server") << kServerProgram;
    QTest::newRow("service") << kServiceProgram;
}

// A new port that could not be saved was never stored: the local server is neither stopped nor
// started again, and the console keeps the port it had. The History holds the failure only.
void ServiceControlTest::preferencesNotSavedRestartsNothing() {
    QFETCH(QString, running);
    admintest::RunningPrograms() << running;
    // Both flags take the result of the comparison: true in the service row, false in the desktop
    // server row.
    m_services->exists = m_services->running = running == kServiceProgram;
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    TestMainWindow window;
    window.AddProgram(kServerProgram);
    window.AddProgram(kServiceProgram);
    // Read while the working folder is still the usable one; this is the port the console has to
    // keep after the failed save.
    const quint16 port = window.ServerPort();
    const QByteArray workFolder = qgetenv("JOBHUB_WORKDIR");
    qputenv("JOBHUB_WORKDIR", root.filePath("file/work").toUtf8());
    // Several checks follow while the folder is unusable, and any of them may leave the function
    // early; the guard restores the variable on each of those ways out.
    const auto restoreFolder = qScopeGuard([&] { qputenv("JOBHUB_WORKDIR", workFolder); });
    QStringList messages;
    farmtest::NextMessageBox box;
    // One above the current port, so the dialog sees a real change and would lead to a restart if
    // the save succeeded.
    window.preferences = admintest::ChooseServerPort(port + 1, &messages);
    window.on_action_Preferences_triggered();
    QVERIFY(box.Seen());
    // No information text may appear: a notice about settings taking effect at a restart would be
    // wrong for settings that were not saved.
    QVERIFY(messages.isEmpty());
    QCOMPARE(LogLines(window), QStringList{box.Text()});
    // Read together with the next check, this covers both rows: no program was started and the
    // service layer received neither a stop nor a start.
    QVERIFY(window.startedPrograms.isEmpty());
    QVERIFY(m_services->calls.isEmpty());
    QCOMPARE(window.ServerPort(), port);
}

#include "ServiceControlTest.moc"
