// The console's monitor against the real JobHubServer on 127.0.0.1: with a test agent
// rendering one task of a session the console's user owns, the listener sees the task's
// whole road, the collector writes the result into the home folder and the session is
// destroyed on the server afterwards (which the server reports as one session event).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestSupport.h"
#include "MonitorTestSupport.h"
#include "NetMonitor/NetMonitor.h"
#include "fhnr/Agent.h"
#include "fhnr/Client.h"
#include "fhnr/ServerSession.h"

namespace {

using fhnr::Uuid;
using monitortest::IdText;
using monitortest::RecordingListener;

// Renders every task at once: starting, half-way, one result, completed.
class TestAgent : public fhnr::Agent {
public:
    QString GetDataType() override { return "TestRender:1.0"; }
    unsigned SetSessionData(const Uuid& session, const void*, std::uint32_t,
                            const QString&) override {
        m_session = session;
        return 0;
    }
    unsigned ExecuteTask(const Uuid& task, const void*, std::uint32_t, const QString&) override {
        NotifyTaskStarting(m_session, task, 1);
        NotifyTaskProgress(m_session, task, 50.7f);
        NotifyResultAvailable(m_session, task, 0, "PICTURE", 7, false);
        return TaskResultCompleted;
    }

private:
    Uuid m_session;
};

class LiveMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(m_home.isValid());
        qputenv("HOME", m_home.path().toUtf8());
        ASSERT_TRUE(m_server.StartLocalServer(farmtest::IsolatedEnvironment(m_root.path()), &m_port))
            << m_server.Output().toStdString();
    }
    void TearDown() override {
        m_monitor.Disconnect(true);
        if (m_agentConnection) m_agentConnection->StopAgent();
        if (m_agentRun.valid()) m_agentRun.wait();
        m_agentConnection.reset();
        std::unique_ptr<fhnr::Connection> stopper(Connect());
        if (stopper) stopper->TerminateServer();
        int exitCode = -1;
        EXPECT_TRUE(m_server.WaitForExit(&exitCode, 30000))
            << m_server.Output().right(3000).toStdString();
    }
    fhnr::Connection* Connect() {
        fhnr::Connection::ConnectionError error = fhnr::Connection::ConnectFailed;
        return fhnr::Connection::GetConnection("127.0.0.1", m_port, &error, 5000);
    }

    QTemporaryDir m_root;
    QTemporaryDir m_home;
    std::uint16_t m_port = 0;
    farmtest::ProgramRun m_server;
    fhnr::NetMonitor m_monitor;
    TestAgent m_agent;  // outlives the agent run, which TearDown ends
    std::unique_ptr<fhnr::Connection> m_agentConnection;
    std::future<int> m_agentRun;
};

// Whether the lines contain the expected ones in this order (others may come between).
bool InOrder(const QStringList& lines, const QStringList& expected) {
    int at = 0;
    for (const QString& line : lines)
        if (at < expected.size() && line.startsWith(expected[at])) ++at;
    return at == expected.size();
}

TEST_F(LiveMonitor, ATasksWholeRoadAndItsResultFile) {
    RecordingListener listener;
    m_monitor.SetTaskListener(&listener);
    m_monitor.SetAgentListener(&listener);
    m_monitor.SetUserName("ServerAdmin");
    m_monitor.SetServer("127.0.0.1", m_port);
    ASSERT_EQ(m_monitor.Connect(true), 0);

    m_agentConnection.reset(Connect());
    ASSERT_TRUE(m_agentConnection);
    m_agentRun =
        std::async(std::launch::async, [this] { return m_agentConnection->RunAgent(&m_agent); });
    ASSERT_TRUE(listener.calls.WaitFor([](const QStringList& lines) {
        return InOrder(
            lines, {"AgentConnected ", "AgentDetails ", "AgentAssigned ", "AgentStatusChanged "});
    })) << listener.calls.Lines().join('\n').toStdString();

    ASSERT_TRUE(QDir(m_home.path()).mkpath("frames"));
    const QString destination = m_home.filePath("frames/f1.png");
    std::unique_ptr<fhnr::Connection> client(Connect());
    ASSERT_TRUE(client);
    auto session = client->CreateSession(fhnr::SessionName("LiveTest", "SERVERADMIN", "scene"));
    ASSERT_TRUE(session);
    fhnr::ServerTask task =
        session->CreateTask(fhnr::TaskDescription("Snapshot", "Frame 1", destination));
    const QString t = IdText(task.GetID());
    ASSERT_TRUE(listener.calls.WaitForLine("TaskCreated " + t + " " + IdText(session->GetID()) +
                                           " Frame 1 " + destination + " SERVERADMIN"))
        << listener.calls.Lines().join('\n').toStdString();
    ASSERT_TRUE(session->SetSessionData("fhd::session", QByteArray("ARCHIVE")));
    ASSERT_TRUE(task.SetTaskData("fhd::snapshot", QByteArray("SNAPSHOT")));
    ASSERT_TRUE(task.Execute(fhnr::TaskDescription("TestRender", "Frame 1", destination)));

    // The result reaches its file, after which the collector destroys the session.
    ASSERT_TRUE(farmtest::WaitUntil([&] { return QFileInfo(destination).size() == 7; }, 20000))
        << listener.calls.Lines().join('\n').toStdString();
    QFile file(destination);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("PICTURE"));
    EXPECT_TRUE(farmtest::WaitUntil([&] { return m_monitor.SessionCount() == 0; }, 20000));

    const QStringList road = {"TaskCreated " + t, "TaskAssigned " + t + " ", "TaskActive " + t,
                              "TaskProgressUpdate " + t + " 50", "TaskComplete " + t + " "};
    EXPECT_TRUE(InOrder(listener.calls.Lines(), road))
        << listener.calls.Lines().join('\n').toStdString();
    // The finished task keeps its record until the lists are emptied.
    fhnr::NetTaskDetails details;
    ASSERT_TRUE(m_monitor.CopyTaskDetails(task.GetID(), &details));
    EXPECT_EQ(details.state, fhnr::NetTaskState::Completed);
    EXPECT_EQ(details.progress, 50);
    m_monitor.SetTaskListener(nullptr);
    m_monitor.SetAgentListener(nullptr);
}

// Refreshing frees the result collectors of the user's sessions while the server keeps
// announcing new ones: freeing a collector waits for the running callback, so it must never
// happen while the callback may be waiting for the monitor's session lock.
TEST_F(LiveMonitor, RefreshWhileSessionsArriveNeverBlocks) {
    m_monitor.SetUserName("ServerAdmin");
    m_monitor.SetServer("127.0.0.1", m_port);
    ASSERT_EQ(m_monitor.Connect(true), 0);
    std::unique_ptr<fhnr::Connection> client(Connect());
    ASSERT_TRUE(client);

    // Kept small: every refresh makes the server list each session and its stored results.
    constexpr int kSessions = 24;
    constexpr int kSessionsPerRefresh = 3;
    std::vector<std::unique_ptr<fhnr::ServerSession>> sessions;
    std::atomic<int> created{0};
    std::thread submitter([&] {
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(
                client->CreateSession(fhnr::SessionName("Stress", "ServerAdmin", "s")));
            ++created;
        }
    });
    for (int next = kSessionsPerRefresh; next <= kSessions; next += kSessionsPerRefresh) {
        EXPECT_TRUE(farmtest::WaitUntil([&] { return created >= next; }));
        m_monitor.Refresh();
    }
    submitter.join();
    // Still answering: one more refresh brings every session back (each with a collector).
    m_monitor.Refresh();
    EXPECT_TRUE(farmtest::WaitUntil([&] { return m_monitor.SessionCount() == kSessions; }, 20000))
        << m_monitor.SessionCount();
}

}  // namespace
