// The library's three ends (monitor, agent, client) against the real JobHubServer: the road of
// one task as a console sees it, a resource request and a cancel in the middle of a task.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <future>
#include <thread>

#include "FarmTestSupport/TestSupport.h"
#include "Recorder.h"
#include "fhnr/Agent.h"
#include "fhnr/Client.h"

namespace {

using fhnr::EventProperties;
using fhnr::Uuid;
using fhnr::test::Recorder;

// One line per event: "Task <type> <key=value ...>" with the keys the console reads.
class ConsoleMonitor : public fhnr::Connection::ServerMonitor {
public:
    Recorder events;
    // Set this before the monitor is handed to SetServerMonitor: TaskEvent reads it without a
    // lock.
    Uuid watchedTask;
    void AgentEvent(const QString& address, unsigned type, EventProperties&) override {
        if (type == fhnr::AgentConnected) events.Add("AgentConnected");
    }
    void SessionEvent(const Uuid&, unsigned type, EventProperties& p) override {
        QString description;
        p.GetString("Description", &description);
        events.Add(QString("Session %1 %2").arg(type).arg(description));
    }
    void TaskEvent(const Uuid& task, unsigned type, EventProperties& p) override {
        // Events of other tasks are dropped, so the recorded road belongs to the watched task
        // alone. TaskDetails has no such filter.
        if (task != watchedTask) return;
        QString text, other;
        unsigned number = 0;
        float progress = 0;
        switch (type) {
            case fhnr::TaskCreated:
                p.GetString("Description", &text);
                events.Add("Created " + text);
                break;
            case fhnr::TaskAssigned:
                p.GetString("Agent", &text);
                p.GetString("StartTime", &other);
                // Records two yes/no answers, not the values, which differ from run to run: the
                // agent is named, and the start time has 17 characters, as in "17/12/26 04:00:00".
                // Both true gives "Assigned 1 1".
                events.Add(QString("Assigned %1 %2").arg(!text.isEmpty()).arg(other.size() == 17));
                break;
            case fhnr::TaskStarted:
                events.Add("Started");
                break;
            case fhnr::TaskProgress:
                p.GetFloat("Progress", &progress);
                events.Add(QString("Progress %1").arg(progress));
                break;
            case fhnr::TaskResultReady:
                p.GetUInt("ResultNumber", &number);
                events.Add(QString("ResultReady %1").arg(number));
                break;
            case fhnr::TaskComplete:
                // The number is the getter's result, not the time: "Complete 1" means that the
                // event carried a RenderTime.
                events.Add(QString("Complete %1").arg(p.GetUInt("RenderTime", &number)));
                break;
            case fhnr::TaskCancelled:
                events.Add("Cancelled");
                break;
            case fhnr::TaskFailed:
                p.GetString("ErrorMessage", &text);
                events.Add("Failed " + text);
                break;
            default:
                break;
        }
    }
    // Takes the record of each listed task and also the end-of-list record, whose description lets
    // a test see that an answer is complete.
    void TaskDetails(const Uuid& task, EventProperties& p) override {
        QString status, description;
        p.GetString("Status", &status);
        p.GetString("Description", &description);
        events.Add(QString("Details %1 %2").arg(status, description));
    }
};

// Stands in for a renderer. ExecuteTask announces the start, fetches a texture, reports progress
// and then either delivers a result or, with blockUntilCancel set, sleeps until CancelTask wakes
// it. CancelTask therefore has to run on another thread than the blocked ExecuteTask.
class RenderAgent : public fhnr::Agent {
public:
    Recorder calls;
    bool blockUntilCancel = false;
    QString GetDataType() override { return "TestRender:1.0"; }
    unsigned SetSessionData(const Uuid& s, const void*, std::uint32_t size, const QString& info) override {
        // ExecuteTask is given only the task's id, but its notifications and resource request need
        // the session as well, so the session data has to arrive first.
        session_ = s;
        calls.Add(QString("Session %1 %2").arg(info).arg(size));
        return 0;
    }
    unsigned ExecuteTask(const Uuid& task, const void*, std::uint32_t size, const QString& info) override {
        calls.Add(QString("Execute %1").arg(size));
        NotifyTaskStarting(session_, task, 1);
        char* data = nullptr;
        std::uint32_t length = 0;
        // The buffer becomes the agent's to free with delete[]. The text is built from data and
        // length, so no closing zero is needed, and if data stays null the line ends in empty text
        // and the delete does nothing.
        const unsigned r = RequestResource(session_, "tex.png", &data, &length);
        calls.Add(QString("Resource %1 %2").arg(r).arg(QString::fromLatin1(data, length)));
        delete[] data;
        NotifyTaskProgress(session_, task, 50);
        if (blockUntilCancel) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers a cancel that comes before the wait begins: cancelled_ is
            // already true and the wait returns at once. There is no deadline, so without
            // CancelTask the task never ends.
            cv_.wait(lock, [&] { return cancelled_; });
            return TaskResultCancelled;
        }
        // The size 7 is the length of "PICTURE", and result number 0 is the one the client later
        // fetches. The result is announced before the return that completes the task.
        NotifyResultAvailable(session_, task, 0, "PICTURE", 7, false);
        return TaskResultCompleted;
    }
    unsigned CancelTask(const Uuid&) override {
        // The line is recorded before the flag is set, so by the time the blocked task wakes,
        // "Cancel" is already in calls.
        calls.Add("Cancel");
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is changed under the mutex the waiter holds while testing it, so the wake-up
        // cannot fall between its test and its sleep. It is never reset, so one agent object
        // serves for one cancelled run.
        cancelled_ = true;
        cv_.notify_all();
        return 0;
    }

private:
    Uuid session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

// Starts a server of its own for each test, in a temporary folder and on the port StartLocalServer
// reports, and ends it again in TearDown.
class LiveServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        env_ = farmtest::IsolatedEnvironment(root_.path());
        ASSERT_TRUE(server_.StartLocalServer(env_, &port_)) << server_.Output().toStdString();
    }
    void TearDown() override {
        // The order matters: RunAgent is still using the connection on another thread, so the
        // agent is stopped and its run awaited before the connection is destroyed. A test that has
        // already called get() leaves the future invalid, hence the valid() check.
        if (agentConnection_) agentConnection_->StopAgent();
        if (agentRun_.valid()) agentRun_.wait();
        agentConnection_.reset();
        // The server is asked to end over a fresh connection, since the agent's is gone by now.
        // The exit code is not compared; the check is that the process ends within 30 seconds.
        std::unique_ptr<fhnr::Connection> stopper(Connect());
        if (stopper) stopper->TerminateServer();
        int exitCode = -1;
        EXPECT_TRUE(server_.WaitForExit(&exitCode, 30000));
    }
    // The caller owns the returned connection and has to expect null. The error starts as
    // ConnectFailed, so the check passes only if GetConnection really reports NoError.
    fhnr::Connection* Connect() {
        fhnr::Connection::ConnectionError error = fhnr::Connection::ConnectFailed;
        fhnr::Connection* c = fhnr::Connection::GetConnection("127.0.0.1", port_, &error, 5000);
        EXPECT_EQ(error, fhnr::Connection::NoError);
        return c;
    }
    void StartAgent(RenderAgent* agent) {
        agentConnection_.reset(Connect());
        ASSERT_TRUE(agentConnection_);
        // RunAgent occupies its thread for as long as the agent serves, so it runs asynchronously
        // and its return value is kept in agentRun_.
        agentRun_ = std::async(std::launch::async, [this, agent] { return agentConnection_->RunAgent(agent); });
    }

    // Members are destroyed in reverse order. The future goes first, and one from std::async waits
    // for its run to end, so the connection and the agent still exist while the run may use them.
    QTemporaryDir root_;
    QProcessEnvironment env_;
    std::uint16_t port_ = 0;
    farmtest::ProgramRun server_;
    RenderAgent agent_;  // served until TearDown, so it lives in the fixture
    std::unique_ptr<fhnr::Connection> agentConnection_;
    std::future<int> agentRun_;
};

TEST_F(LiveServer, MonitorSeesTheRoadOfOneTaskAndTheClientFetchesItsResult) {
    ConsoleMonitor monitor;  // outlives the connection that calls it
    std::unique_ptr<fhnr::Connection> console(Connect());
    ASSERT_TRUE(console);
    std::unique_ptr<fhnr::Connection> client(Connect());
    ASSERT_TRUE(client);
    auto session = client->CreateSession(fhnr::SessionName("LiveTest", "owner", "scene"));
    ASSERT_TRUE(session);
    // The task is created before the console subscribes, because its id is needed for watchedTask;
    // this is why no "Created" line is expected in the road.
    fhnr::ServerTask task = session->CreateTask(fhnr::TaskDescription("Snapshot", "Frame 1", "/out/f1.png"));
    monitor.watchedTask = task.GetID();
    console->SetServerMonitor(&monitor);
    ASSERT_EQ(console->Probe(0, 5000), 1);  // subscribed before anything below happens

    RenderAgent& agent = agent_;
    StartAgent(&agent);
    ASSERT_TRUE(monitor.events.WaitForLine("AgentConnected", 10000));
    ASSERT_TRUE(session->SetSessionData("fhd::session", QByteArray("ARCHIVE")));
    ASSERT_TRUE(session->SetResourceData("tex.png", QByteArray("TEXTURE")));
    ASSERT_TRUE(task.SetTaskData("fhd::snapshot", QByteArray("SNAPSHOT")));
    // The options text carries the description fields the console reads from finished tasks.
    ASSERT_TRUE(task.Execute(fhnr::TaskDescription("TestRender", "Frame 1", "/out/f1.png")));

    ASSERT_TRUE(monitor.events.WaitForLine("Complete 1", 20000)) << monitor.events.Lines().join('\n').toStdString();
    QStringList road = monitor.events.Lines();
    road.removeAll("AgentConnected");
    const QStringList expected = {"Assigned 1 1", "Started", "Progress 50", "ResultReady 0", "Complete 1"};
    // Looks for the expected lines in order but lets others stand between them, such as session
    // events. For "Assigned 1 1", "Session ...", "Started", at goes 1, 1, 2; it reaches 5 only
    // when no step is missing or out of order.
    int at = 0;
    for (const QString& line : road)
        if (at < expected.size() && line == expected[at]) ++at;
    EXPECT_EQ(at, expected.size()) << road.join('\n').toStdString();
    EXPECT_TRUE(agent.calls.Lines().contains("Resource 0 TEXTURE")) << agent.calls.Lines().join('\n').toStdString();
    // 8 is the length of "SNAPSHOT", the task data set above.
    EXPECT_TRUE(agent.calls.Lines().contains("Execute 8"));

    QByteArray picture;
    ASSERT_EQ(task.FetchResult(0, &picture, 10000), 0);
    EXPECT_EQ(picture, QByteArray("PICTURE"));

    // The completion is announced just before the task moves to the finished list, so ask
    // until it is there (each answer ends with the end-of-list record).
    const QString finished = "Details Completed TestRender|Frame 1|/out/f1.png";
    const QString endOfList = "Details Completed LastTask|NullTerminator|RefreshingTasks";
    bool listed = false;
    for (int attempt = 0; attempt < 100 && !listed; ++attempt) {
        // End-of-list lines from earlier rounds stay in the recorder, so only a count higher than
        // before shows that this round's answer has fully arrived. Checking for the finished task
        // sooner could miss a record still on its way.
        const int before = monitor.events.Lines().count(endOfList);
        ASSERT_TRUE(console->RequestCompletedTaskDetails());
        ASSERT_TRUE(farmtest::WaitUntil([&] { return monitor.events.Lines().count(endOfList) > before; }));
        listed = monitor.events.Lines().contains(finished);
    }
    EXPECT_TRUE(listed) << monitor.events.Lines().join('\n').toStdString();
    EXPECT_FALSE(monitor.events.Lines().contains("Details Pending TestRender|Frame 1|/out/f1.png"));

    ASSERT_TRUE(session->Destroy());
    console->SetServerMonitor(nullptr);
}

TEST_F(LiveServer, CancelArrivesWhileTheAgentRendersAndAResourceIsServed) {
    ConsoleMonitor monitor;  // outlives the connection that calls it
    std::unique_ptr<fhnr::Connection> console(Connect());
    std::unique_ptr<fhnr::Connection> client(Connect());
    ASSERT_TRUE(console && client);
    RenderAgent& agent = agent_;
    // Set before StartAgent, because ExecuteTask reads it on another thread without a lock.
    agent.blockUntilCancel = true;
    auto session = client->CreateSession(fhnr::SessionName("LiveTest", "owner", "scene"));
    fhnr::ServerTask task = session->CreateTask(fhnr::TaskDescription("Snapshot", "Frame 2", "/out/f2.png"));
    monitor.watchedTask = task.GetID();
    console->SetServerMonitor(&monitor);
    ASSERT_EQ(console->Probe(0, 5000), 1);
    StartAgent(&agent);
    ASSERT_TRUE(monitor.events.WaitForLine("AgentConnected", 10000));
    session->SetSessionData("fhd::session", QByteArray("ARCHIVE"));
    session->SetResourceData("tex.png", QByteArray("TEXTURE"));
    task.SetTaskData("fhd::snapshot", QByteArray("SNAPSHOT"));
    task.Execute(fhnr::TaskDescription("TestRender", "Frame 2", "/out/f2.png"));
    // The agent reports 50 only after its resource request has returned and been recorded, so the
    // next check needs no wait. It also shows that the task is executing when the cancel is sent.
    ASSERT_TRUE(monitor.events.WaitForLine("Progress 50", 20000)) << monitor.events.Lines().join('\n').toStdString();
    EXPECT_TRUE(agent.calls.Lines().contains("Resource 0 TEXTURE"));

    ASSERT_TRUE(session->CancelTask(task.GetID()));
    ASSERT_TRUE(monitor.events.WaitForLine("Cancelled", 10000));
    // Whether the server's cancel reaches the agent first or not, ending the agent run
    // cancels the task still executing and returns only after it has ended.
    agentConnection_->StopAgent();
    // The bounded wait keeps a stuck agent from hanging the test at get(). That get() also empties
    // the future, so TearDown does not wait on it again.
    ASSERT_EQ(agentRun_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(agentRun_.get(), 0);
    EXPECT_TRUE(agent.calls.Lines().contains("Cancel"));
    console->SetServerMonitor(nullptr);
}

}  // namespace
