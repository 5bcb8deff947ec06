// The console against the real desktop server on 127.0.0.1: an agent that registered before
// the console connected shows in the Agents tab, a task a client creates shows in the Active
// Tasks list, and disabling the agent from the console comes back as the server's event. A
// burst of tasks arrives in batches and shows every task exactly once.
#include <QLabel>
#include <QTableWidget>

#include "AdminTestSupport.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetMonitor/NetMonitor.h"
#include "NetWidgets/TaskListWidget.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerSession.h"
#include "ui_MainWindow.h"

using admintest::TestMainWindow;
using fhnr::TaskListWidget;

namespace {
constexpr int kEventWaitMs = 20000;
}

class AdminE2ETest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void showsAgentAndTaskOfRealServer();
    void burstOfTasksShowsEachTaskOnce();

private:
    // A client connection to the server (null when it cannot connect).
    std::unique_ptr<fhnr::Connection> Client();

    QTemporaryDir m_root;
    quint16 m_port = 0;
    std::unique_ptr<farmtest::ProgramRun> m_server;
};

std::unique_ptr<fhnr::Connection> AdminE2ETest::Client() {
    fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
    return std::unique_ptr<fhnr::Connection>(
        fhnr::Connection::GetConnection("127.0.0.1", m_port, &error, 5000, "e2e client"));
}

void AdminE2ETest::init() {
    QVERIFY(m_root.isValid());
    m_server = std::make_unique<farmtest::ProgramRun>();
    QVERIFY2(m_server->StartLocalServer(farmtest::IsolatedEnvironment(m_root.path()), &m_port),
             m_server->Output().constData());
}

void AdminE2ETest::cleanup() {
    fhnr::NetMonitor::Instance()->Disconnect(true);
    farmtest::TestPeer stopper;
    if (stopper.Connect(m_port) && stopper.Handshake("stopper"))
        stopper.Send(fhnr::SERVER_TERMINATE);
    int exitCode = -1;
    QVERIFY(m_server->WaitForExit(&exitCode, 30000));
    QCOMPARE(exitCode, 0);
}

void AdminE2ETest::showsAgentAndTaskOfRealServer() {
    farmtest::TestPeer agent;
    QVERIFY(agent.Connect(m_port));
    QVERIFY(agent.RegisterAgent("render-07", "Tessaril"));

    TestMainWindow window;
    window.ConnectToServer("127.0.0.1", m_port, true);
    QVERIFY(window.CurrentConnection());
    QCOMPARE(window.StatusLabel()->text(), QString("Connected  -  127.0.0.1:%1").arg(m_port));

    // The agent was there before the console: it comes from the agent list.
    QTableWidget* agents = window.Form()->agentTableWidget;
    QTRY_COMPARE_WITH_TIMEOUT(agents->rowCount(), 1, kEventWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        agents->item(0, MainWindow::AgentNameColumn)->text().startsWith("RENDER-07  ( 127.0.0.1"),
        kEventWaitMs);
    QCOMPARE(agents->item(0, MainWindow::AgentTypeColumn)->text(), QString("Tessaril"));
    QTRY_COMPARE_WITH_TIMEOUT(agents->item(0, MainWindow::AgentInformationColumn)->text(),
                              QString("Agent enabled"), kEventWaitMs);

    // A client creates a session and a task: the console lists the task.
    std::unique_ptr<fhnr::Connection> client = Client();
    QVERIFY(client);
    std::unique_ptr<fhnr::ServerSession> session =
        client->CreateSession("scene|artist@studio:ws-12|animation");
    QVERIFY(session);
    const fhnr::ServerTask task = session->CreateTask("0|Frame 0001|/tmp/frame0001.png");
    QVERIFY(!task.GetID().isNull());

    TaskListWidget* active = window.ActiveTaskList();
    QTRY_COMPARE_WITH_TIMEOUT(active->GetTaskCount(), 1, kEventWaitMs);
    QCOMPARE(active->GetTaskIDAt(0), task.GetID());
    QCOMPARE(active->GetTaskDescriptionAt(0), QString("Frame 0001"));
    QCOMPARE(active->GetTaskOwnerAt(0), QString("artist@studio:ws-12"));
    QCOMPARE(active->GetTaskStatusAt(0), int(TaskListWidget::Queuing));

    // Disabling from the console: the server answers with its event.
    agents->selectRow(0);
    QVERIFY(window.Form()->btnStopAgent->isEnabled());
    window.Form()->btnStopAgent->click();
    QTRY_COMPARE_WITH_TIMEOUT(agents->item(0, MainWindow::AgentInformationColumn)->text(),
                              QString("Agent disabled"), kEventWaitMs);
    QVERIFY(window.Form()->btnStartAgent->isEnabled());

    // The agent leaves: its row goes.
    agent.Close();
    QTRY_COMPARE_WITH_TIMEOUT(agents->rowCount(), 0, kEventWaitMs);
}

// Tasks created back to back by a client reach the console as a burst of events; the list
// applies them in batches and must end up with each task exactly once, in creation order.
void AdminE2ETest::burstOfTasksShowsEachTaskOnce() {
    constexpr int kTasks = 400;
    TestMainWindow window;
    window.ConnectToServer("127.0.0.1", m_port, true);
    QVERIFY(window.CurrentConnection());

    std::unique_ptr<fhnr::Connection> client = Client();
    QVERIFY(client);
    std::unique_ptr<fhnr::ServerSession> session =
        client->CreateSession("scene|artist@studio:ws-12|animation");
    QVERIFY(session);
    std::vector<fhnr::Uuid> ids;
    for (int i = 0; i < kTasks; ++i) {
        const fhnr::ServerTask task =
            session->CreateTask(QStringLiteral("0|Frame %1|/tmp/frame%1.png").arg(i));
        QVERIFY(!task.GetID().isNull());
        ids.push_back(task.GetID());
    }

    TaskListWidget* active = window.ActiveTaskList();
    QTRY_COMPARE_WITH_TIMEOUT(active->GetTaskCount(), kTasks, kEventWaitMs);
    for (int row = 0; row < kTasks; ++row) {
        QCOMPARE(active->GetTaskIDAt(row), ids[std::size_t(row)]);  // in creation order, once
        QCOMPARE(active->FindTask(ids[std::size_t(row)]), row);
    }
}

FARM_ADMIN_TEST_MAIN(AdminE2ETest)
#include "AdminE2ETest.moc"
