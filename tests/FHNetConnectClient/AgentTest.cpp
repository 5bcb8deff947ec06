/*
 * Runs the agent end of a connection against a fake server in the same process and checks both
 * sides: the packets the server receives and the values the agent's own calls return. Running
 * connects and serves the agent on a second thread, while the test thread plays the server by
 * sending commands and waiting for status packets. ScriptedAgent behaves as its public fields say,
 * so these are set before Running is built. A run ends through StopAgent or a closed link, and
 * run.get() collects what RunAgent returned.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QFile>
#include <future>

#include "FakeServer.h"
#include "Recorder.h"
#include "fhnr/Agent.h"
#include "fhnr/Connection.h"

namespace fhnr {
namespace {

using test::FakeServer;
using test::Recorder;

const Uuid kSession = Uuid::fromString("11111111-2222-3333-4444-555555555555");
const Uuid kTask = Uuid::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

// An agent whose task asks for a resource, reports progress and a result, then either ends
// with a scripted result or waits until it is cancelled.
class ScriptedAgent : public Agent {
public:
    Recorder calls;
    unsigned result = TaskResultCompleted;
    bool waitForCancel = false;
    QString resourceName;  // asked for during the task when not empty
    QByteArray resource;
    // 99 is none of the values the tests expect (0 to 4), so a request that was never made cannot
    // pass for an answered one.
    unsigned resourceResult = 99;

    QString GetDataType() override { return "TestAgent:1.0"; }
    unsigned SetSessionData(const Uuid& s, const void* data, std::uint32_t size, const QString& info) override {
        // ExecuteTask is given a task but no session, so it reports under the id kept here; the
        // session command therefore has to come before the execute command.
        session_ = s;
        calls.Add(QString("Session:%1:%2").arg(info, QString::fromLatin1(static_cast<const char*>(data), size)));
        return 0;
    }
    unsigned ExecuteTask(const Uuid& task, const void* data, std::uint32_t size, const QString& info) override {
        calls.Add(QString("Execute:%1:%2").arg(info, QString::fromLatin1(static_cast<const char*>(data), size)));
        NotifyTaskStarting(session_, task, 1);
        if (!resourceName.isEmpty()) {
            // Null and zero to begin with: if the request leaves them alone, the copy below is
            // empty and delete[] on null does nothing.
            char* bytes = nullptr;
            std::uint32_t length = 0;
            resourceResult = RequestResource(session_, resourceName, &bytes, &length);
            // QByteArray copies the bytes, so the buffer, which belongs to the caller, can be
            // freed right after.
            resource = QByteArray(bytes, length);
            delete[] bytes;
            // Added once both resource fields are written, so this line marks the point where the
            // request is over.
            calls.Add(QString("Resource:%1").arg(resourceResult));
        }
        NotifyTaskProgress(session_, task, 50.5f);
        NotifyResultAvailable(session_, task, 0, "RESULT", 6, false);
        // The result has been reported by now, which lets a test wait for that packet and know the
        // task is at or just before this wait. A cancel that comes first is not lost, because the
        // predicate looks at the flag before sleeping.
        if (waitForCancel) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return cancelled_; });
            return TaskResultCancelled;
        }
        // Set before returning, so that the error is in place when the connection turns the result
        // into a report.
        if (result == TaskResultFailed) SetError(0x40000002, "Tessaril: broken scene");
        return result;
    }
    // Has to be called on another thread than ExecuteTask, which may be blocked on the condition
    // variable until this sets the flag.
    unsigned CancelTask(const Uuid& task) override {
        calls.Add("Cancel");
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        cv_.notify_all();
        return 0;
    }

private:
    Uuid session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Not reset after a cancel, so an agent object is good for one cancelled task; the tests make
    // a new one each time.
    bool cancelled_ = false;
};

// The order of the members matters. They are destroyed from the last to the first: the future from
// std::async waits for RunAgent to return while the connection and the server still exist.
struct Running {
    FakeServer server;
    std::unique_ptr<Connection> connection;
    std::future<int> run;

    explicit Running(ScriptedAgent* agent) {
        connection.reset(Connection::GetConnection("127.0.0.1", server.Port(), nullptr, 5000));
        // Without a connection no thread is started and the future stays invalid, so tests assert
        // on the connection before they use run.
        if (!connection) return;
        run = std::async(std::launch::async, [this, agent] { return connection->RunAgent(agent); });
    }
    void SendTask() {
        server.Send(AGENT_CMD_SETSESSIONDATA, kSession, kTask, 0, EncodeCounted("fhd::session|p|o|t", "ARCHIVE"));
        server.Send(AGENT_CMD_EXECUTETASK, kSession, kTask, 0,
                    EncodeCounted("fhd::snapshot|description:k|d|f", "SNAPSHOT"));
    }
};

TEST(AgentEnd, RegistersAndServesATaskWithAResourceRequest) {
    ScriptedAgent agent;
    agent.resourceName = "tex.png";
    Running r(&agent);
    ASSERT_TRUE(r.connection);
    auto reg = r.server.WaitFor(AGENT_REGISTER);
    ASSERT_TRUE(reg);
    QString type;
    DecodeText(reg->payload, &type);
    EXPECT_EQ(type, QString("TestAgent:1.0"));
    ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_AVAILABLE));

    r.SendTask();
    // The agent thread is now blocked in RequestResource, and the started report sent before it is
    // picked up further down.
    auto ask = r.server.WaitFor(AGENT_STATUS_REQUESTRESOURCE);
    ASSERT_TRUE(ask);
    QString name;
    DecodeText(ask->payload, &name);
    EXPECT_EQ(name, QString("tex.png"));
    EXPECT_EQ(ask->header.sessionID, kSession);
    EXPECT_EQ(ask->header.taskID, kTask);
    // The answer names the session and the resource but no task.
    r.server.Send(AGENT_CMD_SETRESOURCEDATA, kSession, {}, 0, EncodeResource("tex.png", "TEXTURE"));

    auto started = r.server.WaitFor(AGENT_STATUS_TASKSTARTED);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->header.parameter, 1u);
    auto progress = r.server.WaitFor(AGENT_STATUS_TASKPROGRESS);
    ASSERT_TRUE(progress);
    float value = 0;
    DecodeFloat(progress->payload, &value);
    EXPECT_FLOAT_EQ(value, 50.5f);
    auto result = r.server.WaitFor(AGENT_STATUS_TASKRESULT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->payload, QByteArray("RESULT"));
    auto done = r.server.WaitFor(AGENT_STATUS_TASKCOMPLETED);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.taskID, kTask);
    // The completed report depends on what ExecuteTask returned, so the agent's plain fields are
    // final once it has arrived.
    EXPECT_EQ(agent.resourceResult, 0u);
    EXPECT_EQ(agent.resource, QByteArray("TEXTURE"));
    EXPECT_EQ(agent.calls.Lines(),
              QStringList({"Session:fhd::session|p|o|t:ARCHIVE", "Execute:fhd::snapshot|description:k|d|f:SNAPSHOT",
                           "Resource:0"}));

    r.connection->StopAgent();
    // A run ended by StopAgent returns 0, one ended by a lost link returns 1.
    EXPECT_EQ(r.run.get(), 0);
}

// Each result of ExecuteTask has its own closing report. The bare 7 in the last row expects the
// same report as a failure.
TEST(AgentEnd, TaskResultsBecomeTheirReports) {
    struct Case {
        unsigned result;
        std::uint32_t report;
    } cases[] = {
        {Agent::TaskResultCompleted, AGENT_STATUS_TASKCOMPLETED},
        {Agent::TaskResultFailed, AGENT_STATUS_TASKERROR},
        {Agent::TaskResultNotDone, AGENT_STATUS_TASKRETURNED},
        {Agent::TaskResultCancelled, AGENT_STATUS_TASKCANCELLED},
        {7, AGENT_STATUS_TASKERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // A new agent and server for each row, so a report left from one row cannot satisfy the
        // next.
        ScriptedAgent agent;
        agent.result = c.result;
        Running r(&agent);
        ASSERT_TRUE(r.connection);
        r.SendTask();
        auto report = r.server.WaitFor(c.report);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->header.sessionID, kSession);
        EXPECT_EQ(report->header.taskID, kTask);
        // The 7 row gets the same kind of report, but the agent sets an error only for
        // TaskResultFailed, so only that payload is decoded.
        if (c.result == Agent::TaskResultFailed) {
            QString message;
            std::uint32_t code = 0;
            ASSERT_TRUE(DecodeError(report->payload, &message, &code));
            EXPECT_EQ(code, 0x40000002u);
            EXPECT_EQ(message, QString("Tessaril: broken scene"));
        }
        r.connection->StopAgent();
        EXPECT_EQ(r.run.get(), 0);
    }
}

TEST(AgentEnd, CancelArrivesWhileTheTaskBlocks) {
    ScriptedAgent agent;
    agent.waitForCancel = true;
    Running r(&agent);
    ASSERT_TRUE(r.connection);
    r.SendTask();
    // Sending the cancel only after this packet makes it arrive during the task, not before it.
    ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_TASKRESULT));
    r.server.Send(AGENT_CMD_CANCELTASK, kSession, kTask);
    ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_TASKCANCELLED));
    EXPECT_TRUE(agent.calls.Lines().contains("Cancel"));
    r.connection->StopAgent();
    EXPECT_EQ(r.run.get(), 0);
}

TEST(AgentEnd, LinkEndDuringATaskCancelsItAndReportsLoss) {
    ScriptedAgent agent;
    agent.waitForCancel = true;
    Running r(&agent);
    ASSERT_TRUE(r.connection);
    r.SendTask();
    ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_TASKRESULT));
    r.server.CloseClient();
    // The task would wait for ever without a cancel, so a run that ends in time shows that the
    // lost link caused one.
    ASSERT_EQ(r.run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.run.get(), 1);
    EXPECT_TRUE(agent.calls.Lines().contains("Cancel"));
    // Once RunAgent has returned the agent is no longer served.
    EXPECT_EQ(agent.NotifyTaskProgress(kSession, kTask, 1), -1);
}

TEST(AgentEnd, ResourceRequestEndsOnEveryOutcome) {
    struct Case {
        const char* name;
        std::function<void(Running&)> act;
        unsigned expected;
    } cases[] = {
        {"empty answer", [](Running& r) { r.server.Send(AGENT_CMD_SETRESOURCEDATA, kSession, {}, 0, EncodeResource("tex.png", {})); }, 1},
        {"link ends", [](Running& r) { r.server.CloseClient(); }, 2},
        {"stop", [](Running& r) { r.connection->StopAgent(); }, 2},
        {"no answer", [](Running&) {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent;
        agent.resourceName = "tex.png";
        // 300 ms, so that the row without an answer runs out quickly and gives 3.
        agent.SetResourceTimeout(300);
        Running r(&agent);
        ASSERT_TRUE(r.connection);
        r.SendTask();
        ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_REQUESTRESOURCE));
        c.act(r);
        // The three lines are Session, Execute and Resource.
        ASSERT_TRUE(agent.calls.WaitForCount(3));
        r.connection->StopAgent();
        // The value is not checked, because a closed link and a stop return different ones; the
        // call is here to wait for the end of the run.
        r.run.get();
        EXPECT_EQ(agent.resourceResult, c.expected);
    }
    ScriptedAgent idle;
    char* data = nullptr;
    std::uint32_t size = 0;
    // An agent that no connection is running cannot ask at all and gets 4.
    EXPECT_EQ(idle.RequestResource(kSession, "x", &data, &size), 4u);
}

TEST(AgentEnd, ResourceToFileAndResultFromFile) {
    QTemporaryDir dir;
    struct FileAgent : ScriptedAgent {
        QString folder;
        unsigned fileResult = 99;
        unsigned ExecuteTask(const Uuid& task, const void*, std::uint32_t, const QString&) override {
            // This overload stores the resource in the named file instead of handing out a buffer.
            fileResult = RequestResource(kSession, "fhd::resetSnapshot", folder + "/reset.xml");
            QFile out(folder + "/r0.png");
            out.open(QIODevice::WriteOnly);
            out.write("PNG!");
            out.close();
            // With true as the last argument the file is gone once it has been sent, as the end of
            // the test checks.
            NotifyResultAvailable(kSession, task, 0, folder + "/r0.png", true);
            // A file that cannot be read gives -1, yet a result packet with an empty payload still
            // goes out. Only -1 makes the task complete, so the completed report below proves the
            // return value.
            return NotifyResultAvailable(kSession, task, 1, folder + "/missing.png", false) == -1
                       ? TaskResultCompleted
                       : TaskResultFailed;
        }
    } agent;
    agent.folder = dir.path();
    Running r(&agent);
    ASSERT_TRUE(r.connection);
    r.SendTask();
    ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_REQUESTRESOURCE));
    r.server.Send(AGENT_CMD_SETRESOURCEDATA, kSession, {}, 0, EncodeResource("fhd::resetSnapshot", "<reset/>"));
    auto first = r.server.WaitFor(AGENT_STATUS_TASKRESULT);
    // Results arrive in the order they were reported: index 0 with the picture, then index 1
    // without data.
    auto second = r.server.WaitFor(AGENT_STATUS_TASKRESULT);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payload, QByteArray("PNG!"));
    EXPECT_EQ(second->header.parameter, 1u);
    EXPECT_TRUE(second->payload.isEmpty());
    ASSERT_TRUE(r.server.WaitFor(AGENT_STATUS_TASKCOMPLETED));
    EXPECT_EQ(agent.fileResult, 0u);
    QFile reset(dir.path() + "/reset.xml");
    ASSERT_TRUE(reset.open(QIODevice::ReadOnly));
    EXPECT_EQ(reset.readAll(), QByteArray("<reset/>"));
    EXPECT_FALSE(QFile::exists(dir.path() + "/r0.png"));
    r.connection->StopAgent();
    r.run.get();
}

TEST(AgentEnd, StopAgentBeforeRunReturnsAtOnce) {
    FakeServer server;
    std::unique_ptr<Connection> c(Connection::GetConnection("127.0.0.1", server.Port(), nullptr, 5000));
    ASSERT_TRUE(c);
    // The stop is remembered, so the later RunAgent returns 0 without waiting for a task.
    c->StopAgent();
    ScriptedAgent agent;
    EXPECT_EQ(c->RunAgent(&agent), 0);
    // A null agent is an error and gives 1, even on a connection that was already stopped.
    EXPECT_EQ(c->RunAgent(nullptr), 1);
}

}  // namespace
}  // namespace fhnr
