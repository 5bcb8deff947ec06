// The main window against a scripted server on 127.0.0.1: what a connection attempt logs
// and shows, the failures it reports, a lost connection, and the commands the window sends
// over the connection (agent enable and disable, refresh, stop the server).
#include <QAction>
#include <QLabel>
#include <QNetworkInterface>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTextBlock>

#include "AdminTestSupport.h"
#include "FarmTestSupport/TestSupport.h"
#include "JobHubAdmin/ThisMachine.h"
#include "NetMonitor/NetMonitor.h"
#include "NetWidgets/LogTextEdit.h"
#include "NetWidgets/TaskListWidget.h"
#include "fhnr/Connection.h"
#include "ui_MainWindow.h"

using admintest::LineColour;
using admintest::LogLines;
using admintest::ScriptedServer;
using admintest::TestMainWindow;

namespace {

QString Attempt(quint16 port, const QString& host = "127.0.0.1") {
    return QString("Attempting to connect to server on %1:%2 ... ").arg(host).arg(port);
}

QString Connected(quint16 port) {
    return QString("Successfully connected to server : 127.0.0.1:%1").arg(port);
}

}  // namespace

class ConnectionControlTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void connectShowsServerAndAsksForLists();
    void thisMachineHosts_data();
    void thisMachineHosts();
    void ownInterfaceAddressesAreThisMachine();
    void portChangeUsesTheLoopbackConnection();
    void lostConnectionsWhileTheWindowUpdates();
    void agentCommandsGoToTheServer();
    void refreshWaitsForTheEndOfTheFinishedList();
    void failedConnections_data();
    void failedConnections();
    void reconnectDisconnectsFirst();
    void lostConnectionIsReported();
    void stopServer();
    void connectMenuEntries();
    void exitWhileConnectedDisconnects();
    void closeButtonKeepsTheConnection();
};

void ConnectionControlTest::init() {
    // No last or recent server from an earlier case: a new window would reconnect to it.
    QSettings(kOrganisationName, kServerApplicationName).clear();
}

void ConnectionControlTest::cleanup() {
    fhnr::NetMonitor::Instance()->Disconnect(true);
    admintest::RunningPrograms().clear();
}

void ConnectionControlTest::connectShowsServerAndAsksForLists() {
    ScriptedServer server;
    TestMainWindow window;
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    QVERIFY(window.CurrentConnection());
    const QStringList lines = LogLines(window);
    QCOMPARE(lines, (QStringList{Attempt(server.Port()), Connected(server.Port())}));
    QCOMPARE(LineColour(window, Connected(server.Port())), QColor(Qt::darkGreen));
    QCOMPARE(window.StatusLabel()->text(),
             QString("Connected  -  127.0.0.1:%1").arg(server.Port()));
    QVERIFY(window.ActiveTaskList()->isEnabled());
    QVERIFY(window.Form()->agentTableWidget->isEnabled());
    // This machine, but no desktop server runs: nothing to stop; the logs can be shown.
    QVERIFY(!window.Form()->action_StopServer->isEnabled());
    QVERIFY(window.Form()->action_FindExtendedLog->isEnabled());
    QCOMPARE(window.ActiveTaskList()->GetConnection(), window.CurrentConnection());

    // Sessions, active tasks, finished tasks and the agents already there.
    QVERIFY(farmtest::WaitUntil([&] {
        return server.Received(fhnr::CLIENT_CMD_REQAGENTLIST) &&
               server.Received(fhnr::CLIENT_CMD_REQSESSIONLIST) &&
               server.Received(fhnr::CLIENT_CMD_REQTASKLIST);
    }));

    admintest::RunningPrograms() << kServerProgram;
    window.UpdateConnectionUI();
    QVERIFY(window.Form()->action_StopServer->isEnabled());
    // 127.0.0.1 is this machine whatever name the machine goes by.
    window.SetLocalHostName("elsewhere");
    window.UpdateConnectionUI();
    QVERIFY(window.Form()->action_StopServer->isEnabled());
    QVERIFY(window.Form()->action_FindExtendedLog->isEnabled());
}

// The machine's own names and addresses count as this machine; other hosts do not. Names
// are compared as written, without a look-up.
void ConnectionControlTest::thisMachineHosts_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("local");
    const struct {
        const char* host;
        bool local;
    } rows[] = {
        {"render07", true},
        {"RENDER07", true},
        {"localhost", true},
        {"LocalHost", true},
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true},
        {"192.0.2.10", true},
        {"::ffff:192.0.2.10", true},
        {"2001:db8::5", true},
        {" 127.0.0.1 ", true},
        {"192.0.2.11", false},
        {"2001:db8::6", false},
        {"128.0.0.1", false},
        {"render08", false},
        {"render07.example.com", false},
        {"localhost.example.com", false},
        {"", false},
    };
    for (const auto& row : rows) QTest::newRow(row.host) << QString(row.host) << row.local;
}

void ConnectionControlTest::thisMachineHosts() {
    QFETCH(QString, host);
    QFETCH(bool, local);
    const QList<QHostAddress> own{QHostAddress("127.0.0.1"), QHostAddress("192.0.2.10"),
                                  QHostAddress("::1"), QHostAddress("2001:db8::5")};
    QCOMPARE(IsThisMachine(host, "render07", own), local);
}

// Without a list given, the machine's own interface addresses count.
void ConnectionControlTest::ownInterfaceAddressesAreThisMachine() {
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        QVERIFY2(IsThisMachine(address.toString(), "elsewhere"), qPrintable(address.toString()));
    QVERIFY(!IsThisMachine("192.0.2.99", "elsewhere"));
}

// Connected as 127.0.0.1 on a machine with another name, a port change in the preferences
// restarts the local server through the connection it has, without first connecting to the
// machine's name.
void ConnectionControlTest::portChangeUsesTheLoopbackConnection() {
    ScriptedServer server;
    TestMainWindow window;
    window.SetLocalHostName("elsewhere.invalid");
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    QVERIFY(window.CurrentConnection());
    admintest::RunningPrograms() << kServerProgram;
    const quint16 oldPort = window.ServerPort();
    const quint16 newPort = farmtest::FreePort();
    window.preferences = admintest::ChooseServerPort(newPort);
    const int before = LogLines(window).size();
    window.on_action_Preferences_triggered();
    QVERIFY(farmtest::WaitUntil([&] { return server.Received(fhnr::SERVER_TERMINATE); }));
    const QStringList lines = LogLines(window).mid(before);
    QCOMPARE(lines.value(0), QString("Disconnecting from server"));
    QVERIFY2(!lines.contains(Attempt(oldPort, "elsewhere.invalid")), qPrintable(lines.join('\n')));
    QCOMPARE(window.ServerPort(), newPort);
}

// The network thread tears a lost connection down while the GUI thread is busy: until the
// queued ConnectionChanged reaches them, the window and the task lists still hold the
// connection. Reading it meanwhile finds a closed connection, never freed memory; it is freed
// once the GUI thread has let it go.
void ConnectionControlTest::lostConnectionsWhileTheWindowUpdates() {
    constexpr int kRounds = 25;
    TestMainWindow window;
    admintest::RunningPrograms() << kServerProgram;
    fhnr::NetMonitor* monitor = fhnr::NetMonitor::Instance();
    for (int round = 0; round < kRounds; ++round) {
        ScriptedServer server;
        window.ConnectToServer("127.0.0.1", server.Port(), true);
        fhnr::Connection* held = window.CurrentConnection();
        QVERIFY(held);
        server.DropClient();
        // The GUI thread goes on updating without returning to its event loop.
        QVERIFY(farmtest::WaitUntil([&] {
            window.UpdateConnectionUI();
            return !monitor->GetConnection(false);
        }));
        QCOMPARE(window.CurrentConnection(), held);
        QCOMPARE(window.ActiveTaskList()->GetConnection(), held);
        QVERIFY(!held->IsOpen());
        QCOMPARE(held->GetHost(), QString("127.0.0.1"));
        window.UpdateConnectionUI();
        QCOMPARE(window.StatusLabel()->text(), QString("Not Connected"));
        QVERIFY(!window.Form()->action_StopServer->isEnabled());

        // Each receiver gets its queued ConnectionChanged in turn, the release after them all.
        QTRY_VERIFY_WITH_TIMEOUT(!window.CurrentConnection(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.ActiveTaskList()->GetConnection(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!window.CompletedTaskList()->GetConnection(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->LostConnectionsHeld(), 0, 30000);
    }
}

void ConnectionControlTest::agentCommandsGoToTheServer() {
    ScriptedServer server;
    TestMainWindow window;
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    QVERIFY(window.CurrentConnection());
    const QStringList agents{"10.0.0.1:4000", "10.0.0.2:4000", "10.0.0.3:4000"};
    for (const QString& agent : agents) window.addAgent(agent);
    window.agentEnabled(agents.at(0), false);
    window.agentEnabled(agents.at(2), false);

    QTableWidget* table = window.Form()->agentTableWidget;
    table->selectionModel()->select(
        table->model()->index(2, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QVERIFY(window.Form()->btnStartAgent->isEnabled());
    window.Form()->btnStartAgent->click();
    // One request per selected row, in selection order; the table is not changed locally.
    const QStringList enable{"EnableAgent" + agents.at(2), "EnableAgent" + agents.at(0)};
    QVERIFY(farmtest::WaitUntil([&] { return server.Commands().size() >= 2; }));
    QCOMPARE(server.Commands().filter("EnableAgent"), enable);
    QCOMPARE(table->item(0, MainWindow::AgentInformationColumn)->text(), QString("Agent disabled"));

    table->selectRow(1);
    window.on_action_Disable_Agent_triggered();
    QVERIFY(farmtest::WaitUntil(
        [&] { return server.Commands().contains("DisableAgent" + agents.at(1)); }));
    QCOMPARE(server.Commands().filter("DisableAgent").size(), 1);
}

void ConnectionControlTest::refreshWaitsForTheEndOfTheFinishedList() {
    TestMainWindow window;
    QAction* refresh = window.Form()->action_Refresh;
    window.on_action_Refresh_triggered();  // not connected: nothing happens
    QVERIFY(refresh->isEnabled());

    ScriptedServer server;
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    window.addAgent("10.0.0.1:4000");
    QVERIFY(farmtest::WaitUntil([&] { return server.Received(fhnr::CLIENT_CMD_REQAGENTLIST); }));
    const auto countAgentRequests = [&] {
        int count = 0;
        for (const fhnr::Packet& packet : server.Packets())
            if (packet.header.messageID == fhnr::CLIENT_CMD_REQAGENTLIST) ++count;
        return count;
    };
    QCOMPARE(countAgentRequests(), 1);
    window.on_action_Refresh_triggered();
    QVERIFY(!refresh->isEnabled());
    QCOMPARE(window.Form()->agentTableWidget->rowCount(), 0);
    QVERIFY(farmtest::WaitUntil([&] { return countAgentRequests() == 2; }));
    window.RefreshFinished();
    QVERIFY(refresh->isEnabled());
}

// Each failure names its cause: a refused port and an unknown host used to read as a time-out,
// an IPv6 address as an unknown host.
void ConnectionControlTest::failedConnections_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("message");
    QTest::newRow("version refused")
        << "other version"
        << "Server reports incompatible Network Rendering versions and refused connection.";
    QTest::newRow("nobody listening")
        << "nobody"
        << "Failed to connect to server on 127.0.0.1:%1 - connection refused. Check server "
           "details are correct.";
    QTest::newRow("unknown host")
        << "unknown host"
        << "Failed to connect to server on no-such-host.invalid:%1 - unknown host. Check server "
           "details are correct.";
    QTest::newRow("IPv6 address")
        << "IPv6 address"
        << "Failed to connect to server on ::1:%1 - IPv6 addresses are not supported. Check "
           "server details are correct.";
    QTest::newRow("no answer in time")
        << "silent"
        << "Failed to connect to server on 127.0.0.1:%1- connection timed-out. Check server "
           "details are correct.";
}

void ConnectionControlTest::failedConnections() {
    QFETCH(QString, peer);
    QFETCH(QString, message);
    std::unique_ptr<ScriptedServer> refusing;
    QTcpServer silent;  // takes the connection and never answers the handshake
    QString host = "127.0.0.1";
    quint16 port = farmtest::FreePort();
    if (peer == "other version") {
        refusing = std::make_unique<ScriptedServer>(true);
        port = refusing->Port();
    } else if (peer == "unknown host") {
        host = "no-such-host.invalid";
    } else if (peer == "IPv6 address") {
        host = "::1";
    } else if (peer == "silent") {
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        port = silent.serverPort();
        fhnr::NetMonitor::Instance()->SetConnectTimeout(300);
    }
    // The monitor is shared by every test of this program: a failed check must not leave the
    // short time-out behind for them.
    const auto restoreTimeout = qScopeGuard([] {
        fhnr::NetMonitor::Instance()->SetConnectTimeout(fhnr::NetMonitor::kConnectTimeoutMs);
    });
    if (message.contains("%1")) message = message.arg(port);

    TestMainWindow window;
    window.Form()->tabWidget->setCurrentIndex(MainWindow::AgentsTab);
    window.ConnectToServer(host, port, true);
    QVERIFY(!window.CurrentConnection());
    QCOMPARE(LogLines(window), (QStringList{Attempt(port, host), message}));
    QCOMPARE(LineColour(window, message), QColor(Qt::red));
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::HistoryTab));
    QCOMPARE(window.StatusLabel()->text(), QString("Not Connected"));
    QVERIFY(!window.ActiveTaskList()->isEnabled());

    // Without showHistoryOnFailure the tab stays.
    window.Form()->tabWidget->setCurrentIndex(MainWindow::AgentsTab);
    window.ConnectToServer(host, port, false);
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::AgentsTab));
}

void ConnectionControlTest::reconnectDisconnectsFirst() {
    ScriptedServer first;
    ScriptedServer second;
    TestMainWindow window;
    window.ConnectToServer("127.0.0.1", first.Port(), true);
    window.addAgent("10.0.0.1:4000");
    window.ConnectToServer("127.0.0.1", second.Port(), true);
    QCOMPARE(LogLines(window),
             (QStringList{Attempt(first.Port()), Connected(first.Port()),
                          "Disconnecting from server", "Successfully disconnected from server",
                          Attempt(second.Port()), Connected(second.Port())}));
    QCOMPARE(window.Form()->agentTableWidget->rowCount(), 0);
    QCOMPARE(window.CurrentConnection()->GetPort(), second.Port());
}

void ConnectionControlTest::lostConnectionIsReported() {
    ScriptedServer server;
    TestMainWindow window;
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    window.addAgent("10.0.0.1:4000");
    QVERIFY(window.CurrentConnection());
    server.DropClient();
    QTRY_VERIFY_WITH_TIMEOUT(!window.CurrentConnection(), 30000);
    QCOMPARE(LogLines(window).last(), QString("Lost connection to server."));
    QCOMPARE(LineColour(window, "Lost connection to server."), QColor(Qt::red));
    QCOMPARE(window.StatusLabel()->text(), QString("Not Connected"));
    QCOMPARE(window.Form()->agentTableWidget->rowCount(), 0);
    // Commands after the loss do nothing.
    window.on_action_Refresh_triggered();
    QVERIFY(window.Form()->action_Refresh->isEnabled());
}

void ConnectionControlTest::stopServer() {
    TestMainWindow window;
    window.Form()->tabWidget->setCurrentIndex(MainWindow::AgentsTab);
    window.on_action_StopServer_triggered();
    QCOMPARE(LogLines(window),
             QStringList{"Failed to disconnect to server. There is no server connection."});
    QCOMPARE(window.Form()->tabWidget->currentIndex(), int(MainWindow::HistoryTab));

    ScriptedServer server;
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    window.on_action_StopServer_triggered();
    QVERIFY(farmtest::WaitUntil([&] { return server.Received(fhnr::SERVER_TERMINATE); }));
    QVERIFY(!window.CurrentConnection());
    const QStringList lines = LogLines(window);
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{"Disconnecting from server", "Successfully disconnected from server"}));
}

void ConnectionControlTest::connectMenuEntries() {
    TestMainWindow window;
    const quint16 port = farmtest::FreePort();

    // A disabled entry does nothing at all.
    QAction entry(QString("127.0.0.1"));
    entry.setData(QString("127.0.0.1:%1").arg(port));
    entry.setEnabled(false);
    window.ServerClicked(&entry);
    QVERIFY(LogLines(window).isEmpty());
    QAction disconnect(QString("Disconnect"));
    disconnect.setData(fhnr::ConnectMenu::DISCONNECT_DATA);
    disconnect.setEnabled(false);
    window.ServerClicked(&disconnect);
    QVERIFY(LogLines(window).isEmpty());

    // An unreachable server: the user is asked whether to drop it.
    entry.setEnabled(true);
    window.ServerClicked(&entry);
    QCOMPARE(
        window.questions,
        QStringList{"\"127.0.0.1\" is not responding.\nDo you want to delete it from the list?"});

    // A reachable one: connected, no question.
    ScriptedServer server;
    entry.setData(QString("127.0.0.1:%1").arg(server.Port()));
    window.ServerClicked(&entry);
    QVERIFY(window.CurrentConnection());
    QCOMPARE(window.questions.size(), 1);

    // The custom entry asks for host and port; a cancelled dialog connects nowhere.
    QAction custom(QString("Custom"));
    custom.setData(fhnr::ConnectMenu::CUSTOM_SERVER_DATA);
    window.ServerClicked(&custom);
    QVERIFY(window.CurrentConnection());

    disconnect.setEnabled(true);
    window.ServerClicked(&disconnect);
    QVERIFY(!window.CurrentConnection());
    QCOMPARE(LogLines(window).last(), QString("Successfully disconnected from server"));

    window.customAccepted = true;
    window.customHost = "127.0.0.1";
    window.customPort = server.Port();
    ScriptedServer again;
    window.customPort = again.Port();
    window.ServerClicked(&custom);
    QVERIFY(window.CurrentConnection());
    QCOMPARE(window.CurrentConnection()->GetPort(), again.Port());
}

void ConnectionControlTest::exitWhileConnectedDisconnects() {
    ScriptedServer server;
    TestMainWindow window;
    window.show();
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    window.on_action_Exit_triggered();
    QVERIFY(!window.isVisible());
    QVERIFY(!window.CurrentConnection());
    QVERIFY(!fhnr::NetMonitor::Instance()->GetConnection(false));
    const QStringList lines = LogLines(window);
    QCOMPARE(lines.mid(lines.size() - 2),
             (QStringList{"Disconnecting from server", "Successfully disconnected from server"}));
}

void ConnectionControlTest::closeButtonKeepsTheConnection() {
    ScriptedServer server;
    TestMainWindow window;
    window.show();
    window.ConnectToServer("127.0.0.1", server.Port(), true);
    const int lines = LogLines(window).size();
    window.close();
    // Closing saves the settings and drops the dispatcher; the connection stays.
    QVERIFY(!window.isVisible());
    QCOMPARE(fhnr::NetMonitor::Instance()->GetConnection(false), window.CurrentConnection());
    QVERIFY(window.CurrentConnection());
    QCOMPARE(LogLines(window).size(), lines);
}

FARM_ADMIN_TEST_MAIN(ConnectionControlTest)
#include "ConnectionControlTest.moc"
