// Message handlers against a running server: the road of one task through client commands
// and agent reports, who may report what, failures, cancels, lists and text commands.
#include <atomic>
#include <cerrno>
#include <map>

#include "NetServer/ClientService.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/TaskDetails.h"
#include "NetUtils/AtomicWrite.h"
#include "NetUtils/GroupCommit.h"
#include "ServerFixture.h"
#include "fhnr/Payload.h"

namespace {

// Drives a running server over real connections and checks what comes back: answers to the sender,
// broadcasts to a monitor, the task's state in the queue and the records in the log. A test
// usually connects an agent, lets SubmitTo bring the fixture's task to it, then sends agent
// reports through Report or client commands through m_client. Sync after a command lets its
// effects be checked, also the absence of an answer. The write replacement that reports a full
// disk serves SendWithTheDiskFull, which puts it in place and takes it out again. The last test
// needs no server.
ssize_t NoSpaceLeft(int, const void*, std::size_t) {
    errno = ENOSPC;
    return -1;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server,
// connections and random ids. The two ids mean nothing to the server until a test sends commands
// that use them; tests that need more tasks make further ids under the same session.
class HandlerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        StartServer();
        // The monitor connects before any command is sent, so broadcasts from the very first
        // command on can be counted.
        m_monitor = Monitor(fhnr::MONITOR_FLAG_TASK | fhnr::MONITOR_FLAG_SERVER);
        m_client = Client(QStringLiteral("submitter"));
    }

    // Creates a session with data and one resource, and a task with data, then executes it
    // and waits until the agent has the execute packet.
    void SubmitTo(farmtest::TestPeer& agent) {
        // The order matters: data for a session the server does not know is refused, so the
        // session is created first, and the execute command goes last, when the data it runs with
        // has been sent. All of it goes over one connection, which keeps the packets in this
        // order.
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0,
                                   fhnr::EncodeText("scene")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, m_session, {}, 0,
                                   fhnr::EncodeCounted("tesrender", QByteArray("SESSION"))));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETRESOURCEDATA, m_session, {}, 0,
                                   fhnr::EncodeCounted("tex.png", QByteArray("PIXELS"))));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, m_task, 0,
                                   fhnr::EncodeText("shots\\frame1.png")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETTASKDATA, m_session, m_task, 0,
                                   fhnr::EncodeCounted("snapshot", QByteArray("TASK"))));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, m_task, 0,
                                   fhnr::EncodeText("tesrender")));
        ASSERT_TRUE(m_client->Sync());
        fhnr::Packet packet;
        // The agent needs the session data before the task that uses it. A fatal assertion in this
        // helper leaves only the helper and the calling test goes on, so when several failures are
        // reported, the first one is the cause to look at.
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet));
        EXPECT_EQ(packet.header.sessionID, m_session);
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet));
        EXPECT_EQ(packet.header.taskID, m_task);
    }
    // Returns true once the report was sent and the agent's connection synced. That says the
    // connection is still served, not that the report was accepted, so tests check the effect
    // separately. The ids are those of the fixture; a report with another task id has to be sent
    // directly.
    bool Report(farmtest::TestPeer& agent, std::uint32_t code, std::uint32_t parameter = 0,
                const QByteArray& payload = QByteArray()) {
        return agent.Send(code, m_session, m_task, parameter, payload) && agent.Sync();
    }
    // Sends the storing command (its text "name", then data) while every write finds the disk
    // full, then a flush; *answer is the flush's answer. False when either went wrong.
    bool SendWithTheDiskFull(std::uint32_t code, const QByteArray& data, fhnr::Packet* answer) {
        // The replacement stays in force until it is set back, so results are collected in bools:
        // an assertion that returned early would leave every later write failing.
        const AtomicWriteSyscall previous = SetAtomicWriteSyscallForTesting(&NoSpaceLeft);
        const bool sent =
            m_client->Send(code, m_session, m_task, 0, fhnr::EncodeCounted("name", data));
        // The flush is answered before the real write is put back. Task data is staged and may
        // reach the disk after its command was handled, and the flush answer marks the point where
        // that write has been tried.
        const bool answered = m_client->SendCommand(QStringLiteral("ConnectionFlush")) &&
                              m_client->WaitFor(fhnr::INFO_CONNECTION_FLUSH, answer);
        SetAtomicWriteSyscallForTesting(previous);
        return sent && answered;
    }
    // An unknown task is recorded as a failure and gives the status of a fresh TaskDetails. Inside
    // WaitUntil each poll that misses the task adds a failure, so call this only when the task is
    // already queued.
    TaskDetails::Status StatusOfTask() {
        TaskDetails details;
        EXPECT_TRUE(m_server->Queue()->GetTaskDetails(m_task, &details));
        return details.status;
    }

    std::unique_ptr<farmtest::TestPeer> m_monitor;
    std::unique_ptr<farmtest::TestPeer> m_client;
    const fhnr::Uuid m_session = fhnr::Uuid::createUuid();
    const fhnr::Uuid m_task = fhnr::Uuid::createUuid();
};

// The values are atomic because the server may call the observer from a thread other than the
// test's. Both start at -1, which no report in the test sends, so a call that did not happen
// shows.
struct RecordingObserver : fhnr::ITaskObserver {
    void TaskProgress(const fhnr::Uuid&, const fhnr::Uuid&, float p) override { progress = p; }
    void TaskWarning(const fhnr::Uuid&, const fhnr::Uuid&, int level) override { warning = level; }
    std::atomic<float> progress{-1};
    std::atomic<int> warning{-1};
};

TEST_F(HandlerTest, RoadOfOneTaskFromSubmissionToResult) {
    RecordingObserver observer;
    m_server->SetTaskObserver(&observer);
    auto agent = Agent();
    SubmitTo(*agent);

    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_REQUESTRESOURCE, m_session, m_task, 0,
                            fhnr::EncodeText("tex.png")));
    fhnr::Packet resource;
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_SETRESOURCEDATA, &resource));
    QString name;
    QByteArray bytes;
    ASSERT_TRUE(fhnr::DecodeResource(resource.payload, &name, &bytes));
    EXPECT_EQ(name, QStringLiteral("tex.png"));
    EXPECT_EQ(bytes, QByteArray("PIXELS"));

    // The parameter travels with the report: the monitor's started event is expected to carry the
    // same 1.
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKPROGRESS, 0, fhnr::EncodeFloat(50.0f)));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKWARNING, 0, fhnr::EncodeValue(2)));
    // The parameter is the number the result is asked for by. The client gets these bytes back
    // when it asks for 0, and the monitor's result event names 0 as well. The result goes ahead of
    // the completion, while the task still runs on this agent.
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKRESULT, 0, QByteArray("RESULT-BYTES")));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKCOMPLETED));
    fhnr::Packet ack;
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK, &ack));
    EXPECT_EQ(ack.header.taskID, m_task);

    fhnr::Packet p;
    // These events were sent while the agent was reporting. A test peer keeps the packets it has
    // read until a test asks for their code, so they can be checked here, after the
    // acknowledgement.
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::STATUS_TASK_STARTED, &p));
    EXPECT_EQ(p.header.parameter, 1u);
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::STATUS_TASK_PROGRESS, &p));
    float progress = 0;
    ASSERT_TRUE(fhnr::DecodeFloat(p.payload, &progress));
    // 50 has an exact float form and is passed on as a float, so no tolerance is needed.
    EXPECT_EQ(progress, 50.0f);
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::EVENT_TASK_WARNING, &p));
    EXPECT_EQ(observer.progress.load(), 50.0f);
    EXPECT_EQ(observer.warning.load(), 2);
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::STATUS_TASK_RESULTREADY, &p));
    EXPECT_EQ(p.header.parameter, 0u);
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::STATUS_TASK_COMPLETED, &p));

    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_REQTASKRESULT, m_session, m_task, 0));
    ASSERT_TRUE(m_client->WaitFor(fhnr::STATUS_TASK_RESULT, &p));
    EXPECT_EQ(p.payload, QByteArray("RESULT-BYTES"));
    // No result was reported under 7. The request is still answered, so that a client does not
    // wait in vain, and the echoed parameter tells it which result is absent.
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_REQTASKRESULT, m_session, m_task, 7));
    ASSERT_TRUE(m_client->WaitFor(fhnr::STATUS_TASK_RESULT, &p));
    EXPECT_EQ(p.header.dataLength, 0u) << "an unknown result answers with no data";
    EXPECT_EQ(p.header.parameter, 7u);

    // Completed once the executor has moved the job to the completed queue.
    ASSERT_TRUE(farmtest::WaitUntil([&] {
        // Each poll starts from an empty vector. Asking for exactly one entry also makes sure that
        // the job is not listed twice once it has moved between queues.
        std::vector<TaskDetails> all;
        m_server->Queue()->GetAllTaskDetails(&all);
        return all.size() == 1 && all[0].status == TaskDetails::Completed;
    }));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_REQTASKLIST));
    ASSERT_TRUE(m_client->Sync());
    const auto records = m_client->TakeKept(fhnr::INFO_TASK_DETAILS);
    // One task gives two records: its own and a closing one, by which a client knows that the list
    // is complete.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].header.taskID, m_task);
    EXPECT_TRUE(TextOf(records[0]).contains(QStringLiteral("#Status@Completed")));
    EXPECT_TRUE(
        TextOf(records[1])
            .startsWith(QStringLiteral("#Description@LastTask|NullTerminator|RefreshingTasks")));
}

// The intruder is a registered agent that does not run this task, the stranger is no agent at all.
// Both send a result, a completion, an error and a resource request with the right session and
// task ids, so the ids alone must not be enough to be believed.
TEST_F(HandlerTest, ReportsFromAnyoneButTheRunningAgentAreIgnored) {
    auto agent = Agent();
    SubmitTo(*agent);
    auto intruder = Agent();
    auto stranger = Client(QStringLiteral("stranger"));  // not an agent at all

    for (farmtest::TestPeer* peer : {intruder.get(), stranger.get()}) {
        ASSERT_TRUE(Report(*peer, fhnr::AGENT_STATUS_TASKRESULT, 0, QByteArray("FORGED")));
        ASSERT_TRUE(Report(*peer, fhnr::AGENT_STATUS_TASKCOMPLETED));
        ASSERT_TRUE(Report(*peer, fhnr::AGENT_STATUS_TASKERROR, 0, fhnr::EncodeError("forged", 9)));
        ASSERT_TRUE(
            Report(*peer, fhnr::AGENT_STATUS_REQUESTRESOURCE, 0, fhnr::EncodeText("tex.png")));
        EXPECT_TRUE(peer->TakeKept(fhnr::AGENT_CMD_TASKCOMPLETEDACK).empty());
        EXPECT_TRUE(peer->TakeKept(fhnr::AGENT_CMD_SETRESOURCEDATA).empty());
    }
    EXPECT_EQ(StatusOfTask(), TaskDetails::Active);
    // There is no packet to wait for when nothing should be sent. The sync brings in whatever was
    // broadcast before it, and only then does an empty list prove something.
    ASSERT_TRUE(m_monitor->Sync());
    EXPECT_TRUE(m_monitor->TakeKept(fhnr::EVENT_TASK_FAILED).empty());
    EXPECT_TRUE(m_monitor->TakeKept(fhnr::STATUS_TASK_RESULTREADY).empty());
    EXPECT_TRUE(
        WaitForLog(QStringLiteral("from a connection that is not a registered agent - ignored")));

    // The real agent can still complete the task, which shows that the forged completions and
    // errors did not end it.
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKCOMPLETED));
    EXPECT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
}

TEST_F(HandlerTest, EmptyAgentErrorFailsTheTaskWithCodeZeroAndKeepsTheAgent) {
    auto agent = Agent();
    SubmitTo(*agent);
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKERROR, 0, QByteArray()));

    fhnr::Packet failed;
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::EVENT_TASK_FAILED, &failed));
    // The event text is the message, a bar and the code. An empty report counts as an empty
    // message with code 0, hence "|0"; a report of "scene broken" with code 5 gives "scene
    // broken|5".
    EXPECT_EQ(TextOf(failed), QStringLiteral("|0"));
    // Polled, because the monitor can have the event before the queue shows the new status.
    ASSERT_TRUE(farmtest::WaitUntil([&] { return StatusOfTask() == TaskDetails::Failed; }));
    EXPECT_TRUE(agent->Sync()) << "an empty error report is no reason to close the agent";
    EXPECT_FALSE(LogText().contains(QStringLiteral("Malformed AGENT_STATUS_TASKERROR")));
}

TEST_F(HandlerTest, AgentErrorFailsTheTaskWithCodeAndMessage) {
    auto agent = Agent();
    SubmitTo(*agent);
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    ASSERT_TRUE(
        Report(*agent, fhnr::AGENT_STATUS_TASKERROR, 0, fhnr::EncodeError("scene broken", 5)));

    fhnr::Packet failed;
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::EVENT_TASK_FAILED, &failed));
    EXPECT_EQ(TextOf(failed), QStringLiteral("scene broken|5"));
    // The log writes the code as eight hex digits, so 5 becomes 0x00000005, while the event text
    // above has it in decimal.
    EXPECT_TRUE(WaitForLog(
        QStringLiteral("AGENT_STATUS: Error processing task : 0x00000005 - scene broken")));
    fhnr::Packet release;
    // SubmitTo has already taken the session data packet that came with the task, so this is a
    // later one. The null session id in it tells the agent that it no longer holds a session.
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &release))
        << "the session is released";
    EXPECT_TRUE(release.header.sessionID.isNull());
    ASSERT_TRUE(farmtest::WaitUntil([&] { return StatusOfTask() == TaskDetails::Failed; }));
    TaskDetails details;
    // Read only after the status is Failed, when the code and the message of the error are in the
    // queue as well.
    ASSERT_TRUE(m_server->Queue()->GetTaskDetails(m_task, &details));
    EXPECT_EQ(details.errorCode, 5);
    EXPECT_EQ(details.errorMessage, QStringLiteral("scene broken"));
}

TEST_F(HandlerTest, AgentConnectionLostFailsItsTaskEverywhere) {
    auto agent = Agent();
    SubmitTo(*agent);
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    agent->Close();

    fhnr::Packet failed;
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::EVENT_TASK_FAILED, &failed));
    // The code is -1 written as an unsigned 32-bit number: 2^32 - 1 = 4294967295. No agent
    // reported it; the server fills in code and message itself when the connection goes.
    EXPECT_EQ(TextOf(failed), QStringLiteral("Agent connection lost|4294967295"));
    ASSERT_TRUE(farmtest::WaitUntil([&] { return StatusOfTask() == TaskDetails::Failed; }));
    TaskDetails details;
    ASSERT_TRUE(m_server->Queue()->GetTaskDetails(m_task, &details));
    EXPECT_EQ(details.errorMessage, QStringLiteral("Agent connection lost"));
    // The registry is polled too, since the connection may leave it at another moment than the
    // task fails.
    ASSERT_TRUE(
        farmtest::WaitUntil([&] { return m_server->Registries().AgentConnections().empty(); }));
}

TEST_F(HandlerTest, AgentCancelReachesMonitorsTwiceAndLaterProgressIsDropped) {
    auto agent = Agent();
    SubmitTo(*agent);
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKCANCELLED));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKPROGRESS, 0, fhnr::EncodeFloat(10.0f)));
    ASSERT_TRUE(m_monitor->Sync());
    // One cancel report reaches a monitor as two events, and the count is exact: a change that
    // sends one or three fails here. The progress report was sent after the cancel and must not be
    // passed on; the sync before these checks makes its absence count.
    EXPECT_EQ(m_monitor->TakeKept(fhnr::EVENT_TASK_CANCELLED).size(), 2u);
    EXPECT_TRUE(m_monitor->TakeKept(fhnr::STATUS_TASK_PROGRESS).empty());
    ASSERT_TRUE(farmtest::WaitUntil([&] { return StatusOfTask() == TaskDetails::Cancelled; }));
}

TEST_F(HandlerTest, ReturnedTaskGoesBackToPendingAndNullReturnChangesNothing) {
    auto agent = Agent();
    SubmitTo(*agent);
    // Sent directly because Report would put in the fixture's task id. A null task id names no
    // task, so the running one must stay Active instead of being put back.
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_TASKRETURNED, m_session, fhnr::Uuid()) &&
                agent->Sync());
    EXPECT_EQ(StatusOfTask(), TaskDetails::Active);
    // A second task waits behind it. A returned task goes back to the head of the queue
    // before its agent is free again, so it is the next to run, every time.
    const fhnr::Uuid waiting = fhnr::Uuid::createUuid();
    // The second task has the same session and type, so the single agent could run it just as
    // well. Only its place in the queue keeps it behind the returned one.
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, waiting, 0,
                               fhnr::EncodeText("shots\\frame2.png")));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETTASKDATA, m_session, waiting, 0,
                               fhnr::EncodeCounted("snapshot", QByteArray("TASK"))));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, waiting, 0,
                               fhnr::EncodeText("tesrender")));
    ASSERT_TRUE(m_client->Sync());
    // The order is a matter of timing: if the agent became free before the task was back at the
    // head, the waiting task would slip in on some rounds only. Twenty rounds make such a slip
    // likely to show.
    constexpr int kReturns = 20;
    for (int i = 0; i < kReturns; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKRETURNED));
        fhnr::Packet execute;
        ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute));
        ASSERT_EQ(execute.header.taskID, m_task) << "the returned task runs next";
    }
}

TEST_F(HandlerTest, AgentStateReportsAndAvailableFromWorkingKeepsWorking) {
    auto agent = Agent();
    const ClientServicePtr connection = m_server->Registries().AgentConnections().front();
    EXPECT_EQ(connection->State(), Available);
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_WORKING) && agent->Sync());
    EXPECT_EQ(connection->State(), Working);
    // A working agent that reports itself available stays Working, so this report alone does not
    // free it for another task.
    ASSERT_TRUE(agent->Send(fhnr::AGENT_STATUS_AVAILABLE) && agent->Sync());
    EXPECT_EQ(connection->State(), Working);
}

TEST_F(HandlerTest, CancelAndDestroyBroadcastOnlyWhenSomethingChanged) {
    // This id belongs to no task. Cancelling it, destroying it and cancelling it in a list must
    // not produce an event, which the empty lists at the end check together with the real destroy.
    const fhnr::Uuid unknown = fhnr::Uuid::createUuid();
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CANCELTASK, m_session, unknown));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_DESTROYTASK, m_session, unknown));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CANCELTASKS, m_session, {}, 0,
                               fhnr::EncodeList({unknown})));
    ASSERT_TRUE(m_client->Sync());

    // Three paused tasks (no agent of their type): destroying them is a change.
    std::vector<fhnr::Uuid> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(fhnr::Uuid::createUuid());
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, tasks.back(), 0,
                                   fhnr::EncodeText("t")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, tasks.back(), 0,
                                   fhnr::EncodeText("tesrender")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_PAUSETASK, m_session, tasks.back(), 0,
                                   fhnr::EncodeValue(1)));
    }
    ASSERT_TRUE(
        m_client->Send(fhnr::CLIENT_CMD_DESTROYTASKS, m_session, {}, 0, fhnr::EncodeList(tasks)));
    ASSERT_TRUE(m_client->Sync());
    ASSERT_TRUE(m_monitor->Sync());
    EXPECT_TRUE(m_monitor->TakeKept(fhnr::EVENT_TASK_CANCELLED).empty());
    EXPECT_TRUE(m_monitor->TakeKept(fhnr::EVENT_TASK_DESTROYED).empty());
    EXPECT_TRUE(m_monitor->TakeKept(fhnr::EVENT_TASKS_CANCELLED).empty());
    const auto destroyed = m_monitor->TakeKept(fhnr::EVENT_TASKS_DESTROYED);
    ASSERT_EQ(destroyed.size(), 1u);
    // The payload is the ids alone: 3 ids of 16 bytes make 48. The list is announced by one event
    // for all three, and the single-task event must stay absent.
    EXPECT_EQ(destroyed[0].header.dataLength, 48u);
    EXPECT_TRUE(WaitForLog(QStringLiteral("CLIENT_CMD: Destroy tasks (3)")));
}

TEST_F(HandlerTest, CancelAndDestroyOfAPausedTaskLogAndBroadcastTheirEvent) {
    // Each row ties a command to its event and log record. The event has the shape of the command:
    // an id sent in the header comes back in the header with an empty payload, a list comes back
    // as a list with a null task id in the header.
    struct Case {
        std::uint32_t command;
        bool list;  // the ids go in the payload instead of the header
        std::uint32_t event;
        const char* log;
    } cases[] = {
        {fhnr::CLIENT_CMD_CANCELTASK, false, fhnr::EVENT_TASK_CANCELLED, "CLIENT_CMD: Cancel task"},
        {fhnr::CLIENT_CMD_DESTROYTASK, false, fhnr::EVENT_TASK_DESTROYED,
         "CLIENT_CMD: Destroy task"},
        {fhnr::CLIENT_CMD_CANCELTASKS, true, fhnr::EVENT_TASKS_CANCELLED,
         "CLIENT_CMD: Cancel tasks (1)"},
        {fhnr::CLIENT_CMD_DESTROYTASKS, true, fhnr::EVENT_TASKS_DESTROYED,
         "CLIENT_CMD: Destroy tasks (1)"},
    };
    // The only agent of the type is kept busy, so each task below waits in the queue until the
    // pause holds it; with no agent of its type the scheduler could fail it before the pause.
    auto agent = Agent();
    // This also creates the session that the tasks below are put in.
    SubmitTo(*agent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        // Paused, so every command changes it.
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        ASSERT_TRUE(
            m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, task, 0, fhnr::EncodeText("t")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, task, 0,
                                   fhnr::EncodeText("tesrender")));
        ASSERT_TRUE(
            m_client->Send(fhnr::CLIENT_CMD_PAUSETASK, m_session, task, 0, fhnr::EncodeValue(1)));
        // The job is queued once the task is on disk; only then is there something to change.
        ASSERT_TRUE(farmtest::WaitUntil([&] {
            // GetTaskDetails returns false until the job is in the queue, so the poll covers both
            // the wait for the job and the wait for its pause.
            TaskDetails details;
            return m_server->Queue()->GetTaskDetails(task, &details) &&
                   details.status == TaskDetails::Paused;
        }));
        if (c.list)
            ASSERT_TRUE(m_client->Send(c.command, m_session, {}, 0, fhnr::EncodeList({task})));
        else
            ASSERT_TRUE(m_client->Send(c.command, m_session, task));

        fhnr::Packet event;
        ASSERT_TRUE(m_monitor->WaitFor(c.event, &event));
        EXPECT_EQ(event.header.sessionID, m_session);
        if (c.list) {
            std::vector<fhnr::Uuid> ids;
            ASSERT_TRUE(fhnr::DecodeList(event.payload, &ids));
            EXPECT_EQ(ids, std::vector<fhnr::Uuid>{task});
            EXPECT_TRUE(event.header.taskID.isNull());
        } else {
            EXPECT_EQ(event.header.taskID, task);
            EXPECT_TRUE(event.payload.isEmpty());
        }
        EXPECT_TRUE(WaitForLog(QString::fromLatin1(c.log)));
    }
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKCOMPLETED));
}

TEST_F(HandlerTest, DestroyAndCancelLogEachChangedTaskAndOneCountForTheIdsThatMatchNothing) {
    // The known ids belong to paused tasks, the unknown ones are random. In rows without a list
    // the two counts add up to 1, because a single command can carry just one id.
    struct Case {
        std::uint32_t command;
        bool list;  // the ids go in the payload instead of the header
        int known, unknown;
        const char* changed;  // the record of each task that changed
        const char* command_name;
    } cases[] = {
        {fhnr::CLIENT_CMD_DESTROYTASKS, true, 2, 3000, "Task was destroyed", "Destroy tasks"},
        {fhnr::CLIENT_CMD_CANCELTASKS, true, 2, 3000, "Task was cancelled", "Cancel tasks"},
        {fhnr::CLIENT_CMD_DESTROYTASKS, true, 0, 3000, "Task was destroyed", "Destroy tasks"},
        {fhnr::CLIENT_CMD_CANCELTASKS, true, 3, 0, "Task was cancelled", "Cancel tasks"},
        {fhnr::CLIENT_CMD_DESTROYTASK, false, 0, 1, "Task was destroyed", "Destroy task"},
        {fhnr::CLIENT_CMD_CANCELTASK, false, 1, 0, "Task was cancelled", "Cancel task"},
    };
    // The only agent of the type is kept busy, so the tasks below wait paused in the queue.
    auto agent = Agent();
    SubmitTo(*agent);
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 of %2 known, %3 unknown")
                         .arg(QLatin1String(c.command_name))
                         .arg(c.known)
                         .arg(c.unknown)
                         .toStdString());
        std::vector<fhnr::Uuid> known, ids;
        for (int i = 0; i < c.known; ++i) {
            known.push_back(fhnr::Uuid::createUuid());
            ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, known.back(), 0,
                                       fhnr::EncodeText("t")));
            ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, known.back(), 0,
                                       fhnr::EncodeText("tesrender")));
            ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_PAUSETASK, m_session, known.back(), 0,
                                       fhnr::EncodeValue(1)));
        }
        for (const fhnr::Uuid& task : known) {
            ASSERT_TRUE(farmtest::WaitUntil([&] {
                TaskDetails details;
                return m_server->Queue()->GetTaskDetails(task, &details) &&
                       details.status == TaskDetails::Paused;
            }));
        }
        // The known ones among the unknown: first, in the middle and last.
        for (int i = 0; i < c.unknown; ++i) ids.push_back(fhnr::Uuid::createUuid());
        // With 2 known and 3000 unknown ids the first goes to 0 * 3000 / 1 = 0, the front, and the
        // second to 1 * 3001 / 1 = 3001, the end. With 3 known and no unknown the places are 0, 1
        // * 1 / 2 = 0 and 2 * 2 / 2 = 2. The max keeps a single known id from dividing by zero.
        // The index stays within the vector because i is at most known.size() - 1.
        for (std::size_t i = 0; i < known.size(); ++i)
            ids.insert(ids.begin() + std::ptrdiff_t(i * ids.size() /
                                                    std::max<std::size_t>(1, known.size() - 1)),
                       known[i]);
        // Taken after all known tasks are paused, so that the records of setting them up are not
        // counted among those of the command.
        const int before = LogText().size();
        if (c.list)
            ASSERT_TRUE(m_client->Send(c.command, m_session, {}, 0, fhnr::EncodeList(ids)));
        else
            ASSERT_TRUE(m_client->Send(c.command, m_session, ids.front()));
        ASSERT_TRUE(m_client->Sync());

        const QStringList added = LogText().mid(before).split(QStringLiteral("\r\n"));
        const QString session = m_session.toString();
        // For the first row this reads "Destroy tasks: 3000 of 3002 task ids changed no task". The
        // total includes the known ids.
        const QString summary = QStringLiteral("%1: %2 of %3 task ids changed no task")
                                    .arg(QLatin1String(c.command_name))
                                    .arg(c.unknown)
                                    .arg(ids.size());
        // The total and the count per task belong together: the total shows that no unknown id got
        // such a record, the loop that each known task got its own, with its session and task id.
        EXPECT_EQ(added.filter(QLatin1String(c.changed)).size(), c.known);
        for (const fhnr::Uuid& task : known) {
            EXPECT_EQ(added
                          .filter(QStringLiteral(", LM_TRACE, Server, %1, %2, %3")
                                      .arg(session, task.toString(), QLatin1String(c.changed)))
                          .size(),
                      1);
        }
        const QStringList counted = added.filter(summary);
        // When every id matched, no count is written at all, not a count of 0.
        EXPECT_EQ(counted.size(), c.unknown > 0 ? 1 : 0)
            << added.join('\n').left(2000).toStdString();
        if (!c.list && !counted.isEmpty())
            EXPECT_TRUE(
                counted.first().contains(session + QStringLiteral(", ") + ids.front().toString()))
                << "a single id is named in its record";
        // Bounded: the command's own record, the job's status change and its record per
        // changed task, and the count.
        EXPECT_LE(added.filter(session).size(), 2 * c.known + 2)
            << added.filter(session).join(QLatin1Char('\n')).toStdString();
    }
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKSTARTED, 1));
    ASSERT_TRUE(Report(*agent, fhnr::AGENT_STATUS_TASKCOMPLETED));
}

TEST_F(HandlerTest, TaskListForOneUnknownTaskSendsNothingAndEmptyListOnlyTheTerminator) {
    // A request for one task that does not exist gets no record, not even the closing one. The
    // request without a task id below asks for the whole list, and an empty list still ends with
    // its closing record.
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_REQTASKLIST, {}, fhnr::Uuid::createUuid()));
    ASSERT_TRUE(m_client->Sync());
    EXPECT_TRUE(m_client->TakeKept(fhnr::INFO_TASK_DETAILS).empty());

    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_REQTASKLIST));
    ASSERT_TRUE(m_client->Sync());
    const auto records = m_client->TakeKept(fhnr::INFO_TASK_DETAILS);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].header.sessionID.isNull());
    EXPECT_TRUE(records[0].header.taskID.isNull());
    // The closing record has fixed values in its fields, with status Completed although no task is
    // behind it. A reader must recognise it by its description, not by its status.
    EXPECT_EQ(TextOf(records[0]),
              QStringLiteral(
                  "#Description@LastTask|NullTerminator|RefreshingTasks#Progress@0#RenderTime@0"
                  "#Agent@#Status@Completed#Warning@0#ErrorCode@0#ErrorMessage@"));
}

// The documents keep the texts of unchanged jobs and sessions; what the store changes later
// (a session named again, task data of another type) still shows in the next document.
TEST_F(HandlerTest, QueueDocumentsShowTheStoresLaterSessionAndTypeChanges) {
    auto agent = Agent();
    SubmitTo(*agent);
    auto documentShows = [this](const char* text) {
        return m_server->Queue()->BuildActiveDocument().contains(text);
    };
    // These first builds matter: they make the server keep the texts of this job and session.
    // Without them the later checks would pass even if a kept text were not renewed after a
    // change.
    ASSERT_TRUE(documentShows("<Description value=\"scene\"/>"));
    ASSERT_TRUE(documentShows("<Type value=\"snapshot\"/>"));

    // Creating a session under an id that exists already gives it a new description; the task in
    // it stays in the active document.
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0,
                               fhnr::EncodeText("scene renamed")));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, m_session, {}, 0,
                               fhnr::EncodeCounted("exrscene", QByteArray("SESSION"))));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETTASKDATA, m_session, m_task, 0,
                               fhnr::EncodeCounted("exr", QByteArray("TASK"))));
    ASSERT_TRUE(m_client->Sync());
    EXPECT_TRUE(documentShows("<Description value=\"scene renamed\"/>"));
    EXPECT_TRUE(documentShows("<DataType value=\"exrscene\"/>"));
    EXPECT_TRUE(documentShows("<Type value=\"exr\"/>"));
}

TEST_F(HandlerTest, ConnectionFlushAnswersWhateverFollowsTheWord) {
    ASSERT_TRUE(m_client->SendCommand(QStringLiteral("ConnectionFlush and more")));
    EXPECT_TRUE(m_client->WaitFor(fhnr::INFO_CONNECTION_FLUSH));
}

// A flush waits for its own connection's writes only: another client's task data held back in
// the commit (as a big resource is while it reaches the disk) does not hold it up; that
// client's own flush answers once its write is in place.
TEST_F(HandlerTest, AFlushWaitsOnlyForItsOwnConnectionsWrites) {
    auto busy = Client(QStringLiteral("busy"));
    // The hook sees every file that is put in place, and the task id in the file name singles out
    // the one write to hold.
    const QString heldFile = m_task.toWString() + QStringLiteral(".dat");
    std::atomic<bool> reached{false};
    std::atomic<bool> release{false};
    // The hook refers to local variables of this test. It is therefore removed before any
    // assertion that could return early, and the results in between are kept in bools. Its own
    // wait ends after 60 seconds, so a commit is not held forever when the release does not come.
    GroupCommit::Instance().SetPlaceHook([&](const QString& path) {
        if (path.endsWith(heldFile)) {
            reached = true;
            farmtest::WaitUntil([&] { return release.load(); }, 60000);
        }
        return FileResult::Success();
    });
    ASSERT_TRUE(
        busy->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0, fhnr::EncodeText("scene")));
    ASSERT_TRUE(busy->Send(fhnr::CLIENT_CMD_SETTASKDATA, m_session, m_task, 0,
                           fhnr::EncodeCounted("snapshot", QByteArray("TASK"))));
    // Nobody flushes until the write is really held; otherwise it could be in place already and
    // the test would prove nothing.
    const bool held = farmtest::WaitUntil([&] { return reached.load(); });
    const bool busyAsked = busy->SendCommand(QStringLiteral("ConnectionFlush"));
    // The busy client's flush waits in the commit for its own held write (nothing else here
    // waits for the commit).
    const bool busyWaits =
        farmtest::WaitUntil([] { return GroupCommit::Instance().Waiting() > 0; }, 10000);
    // The bystander has written nothing, so its flush must be answered while the other client's
    // write is still held. The limit of 10 seconds lies well below the 60 of the hook, so an
    // answer that came only through the hook's own timeout would be too late.
    const bool answered = m_client->SendCommand(QStringLiteral("ConnectionFlush")) &&
                          m_client->WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr, 10000);
    // Whatever already arrived (a wrong answer would have come before the bystander's).
    const bool busyWaited = !busy->WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr, 1);
    release = true;
    fhnr::Packet busyAnswer;
    const bool busyAnswered = busy->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &busyAnswer);
    // Both flushes have been dealt with and the write was let go, so the hook is no longer needed.
    // From here on an assertion may leave the test.
    GroupCommit::Instance().SetPlaceHook(nullptr);
    ASSERT_TRUE(held);
    ASSERT_TRUE(busyAsked);
    EXPECT_TRUE(busyWaits) << "its flush did not wait for its own write";
    EXPECT_TRUE(answered) << "the bystander's flush waited for another client's write";
    EXPECT_TRUE(busyWaited) << "answered before its own write was in place";
    ASSERT_TRUE(busyAnswered);
    EXPECT_EQ(busyAnswer.header.parameter, fhnr::kFlushStored);
    EXPECT_EQ(m_server->Sessions()->ReadTaskData(m_session, m_task), QByteArray("TASK"));
}

// Session data and resources are written at once; when that fails, the sender's next flush
// says "not stored" (and only the sender's), as for its staged task data.
TEST_F(HandlerTest, AWriteThatFailedIsAnsweredNotStoredToItsSenderOnly) {
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0,
                               fhnr::EncodeText("scene")));
    ASSERT_TRUE(m_client->Sync());
    struct Case {
        const char* name;
        std::uint32_t code;
    };
    for (const Case& c : {Case{"session data", fhnr::CLIENT_CMD_SETSESSIONDATA},
                          Case{"resource", fhnr::CLIENT_CMD_SETRESOURCEDATA},
                          Case{"task data", fhnr::CLIENT_CMD_SETTASKDATA}}) {
        SCOPED_TRACE(c.name);
        // A new connection for each row, with no failed write of its own. It asks after the
        // failure and before the sender asks again, so a failure kept for the whole server would
        // show in its answer.
        auto bystander = Client(QStringLiteral("bystander"));
        fhnr::Packet answer;
        ASSERT_TRUE(SendWithTheDiskFull(c.code, QByteArray("BYTES"), &answer));
        EXPECT_EQ(answer.header.parameter, fhnr::kFlushNotStored);
        ASSERT_TRUE(bystander->SendCommand(QStringLiteral("ConnectionFlush")));
        ASSERT_TRUE(bystander->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &answer));
        EXPECT_EQ(answer.header.parameter, fhnr::kFlushStored);
        // The first answer used up the failure. With nothing written since, the sender is told
        // "stored" again, although the data was not sent a second time.
        ASSERT_TRUE(m_client->SendCommand(QStringLiteral("ConnectionFlush")));
        ASSERT_TRUE(m_client->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &answer));
        EXPECT_EQ(answer.header.parameter, fhnr::kFlushStored) << "reported once";
    }
}

// A payload big enough to be written to disk as it arrives is logged with the size its sender
// sent, also when the disk takes none of it.
TEST_F(HandlerTest, TheSizeLoggedIsTheSizeSentWhenTheDiskIsFull) {
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0,
                               fhnr::EncodeText("scene")));
    ASSERT_TRUE(m_client->Sync());
    constexpr int kDataBytes = 3 << 20;
    // Guards the premise: if the limit were raised above 3 << 20 = 3145728 bytes, the payload
    // would be taken whole in memory and this test would no longer cover the streamed way.
    ASSERT_GE(kDataBytes, static_cast<int>(m_limits.streamPayloadsFrom));
    struct Case {
        const char* name;
        std::uint32_t code;
        QString logged;
    };
    // The size logged is that of the data alone, 3145728, without the name that is encoded in
    // front of it.
    const Case cases[] = {
        {"session data", fhnr::CLIENT_CMD_SETSESSIONDATA,
         QStringLiteral("Set session data 'name', %1 bytes").arg(kDataBytes)},
        {"resource", fhnr::CLIENT_CMD_SETRESOURCEDATA,
         QStringLiteral("Set resource data 'name', %1 bytes").arg(kDataBytes)},
        {"task data", fhnr::CLIENT_CMD_SETTASKDATA,
         QStringLiteral("Set task data (%1 bytes, 'name')").arg(kDataBytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fhnr::Packet answer;
        ASSERT_TRUE(SendWithTheDiskFull(c.code, QByteArray(kDataBytes, 'd'), &answer));
        EXPECT_EQ(answer.header.parameter, fhnr::kFlushNotStored);
        EXPECT_TRUE(LogText().contains(c.logged)) << LogText().toStdString();
    }
}

// Data for a session nobody created has nowhere to go. It is refused (the sender's next flush
// says "not stored", as for a failed write) with one warning per connection and session that
// names the session, not one disk error per packet.
TEST_F(HandlerTest, DataForAnUnknownSessionIsOneWarningPerConnectionAndSession) {
    constexpr int kStreamedBytes = 3 << 20;
    ASSERT_GE(kStreamedBytes, static_cast<int>(m_limits.streamPayloadsFrom));
    struct Case {
        const char* name;
        std::uint32_t code;
        // 5 bytes stay in memory, 3 MiB is written to disk as it arrives, and 0 checks that an
        // empty resource is refused like any other. The refusal must read the same on both ways.
        int bytes;
        const char* refused;
    };
    const Case cases[] = {
        {"session data", fhnr::CLIENT_CMD_SETSESSIONDATA, 5, "Session data"},
        {"resource", fhnr::CLIENT_CMD_SETRESOURCEDATA, 5, "Resource 'name'"},
        {"empty resource", fhnr::CLIENT_CMD_SETRESOURCEDATA, 0, "Resource 'name'"},
        {"task data", fhnr::CLIENT_CMD_SETTASKDATA, 5, "Task data"},
        {"streamed session data", fhnr::CLIENT_CMD_SETSESSIONDATA, kStreamedBytes, "Session data"},
        {"streamed resource", fhnr::CLIENT_CMD_SETRESOURCEDATA, kStreamedBytes, "Resource 'name'"},
        {"streamed task data", fhnr::CLIENT_CMD_SETTASKDATA, kStreamedBytes, "Task data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fhnr::Uuid first = fhnr::Uuid::createUuid();
        const fhnr::Uuid second = fhnr::Uuid::createUuid();
        const QByteArray payload = fhnr::EncodeCounted("name", QByteArray(c.bytes, 'd'));
        // The log grows from row to row, so errors are compared with the count before the row. The
        // warnings need no such count, since each row has new session ids.
        const int errorsBefore = static_cast<int>(LogText().count(QStringLiteral("LM_ERROR")));
        auto sender = Client(QStringLiteral("sender"));
        auto other = Client(QStringLiteral("other"));
        // One task for each session.
        const std::map<fhnr::Uuid, fhnr::Uuid> taskOf{{first, fhnr::Uuid::createUuid()},
                                                      {second, fhnr::Uuid::createUuid()}};
        // The sessions alternate on purpose: remembering just the last refused session would warn
        // again at each switch. The sender's five packets give one warning for each session, and
        // the other client's packet adds one for the first, which makes 2 and 1.
        for (const fhnr::Uuid& session : {first, first, second, first, second})
            ASSERT_TRUE(sender->Send(c.code, session, taskOf.at(session), 0, payload));
        ASSERT_TRUE(other->Send(c.code, first, taskOf.at(first), 0, payload));
        fhnr::Packet answer;
        ASSERT_TRUE(sender->SendCommand(QStringLiteral("ConnectionFlush")));
        ASSERT_TRUE(sender->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &answer));
        EXPECT_EQ(answer.header.parameter, fhnr::kFlushNotStored);
        ASSERT_TRUE(other->Sync());

        const QString log = LogText();
        const auto warnings = [&](const fhnr::Uuid& session) {
            const QString text = QStringLiteral("%1 not saved: unknown session %2")
                                     .arg(QLatin1String(c.refused), session.toWString());
            int count = 0;
            for (const QString& line : log.split(QLatin1Char('\n')))
                if (line.contains(text) && line.contains(QStringLiteral(", LM_WARNING, "))) ++count;
            return count;
        };
        EXPECT_EQ(warnings(first), 2) << "one for each connection";
        EXPECT_EQ(warnings(second), 1);
        EXPECT_EQ(log.count(QStringLiteral("LM_ERROR")), errorsBefore) << log.toStdString();
        // The refusal must not create a folder for the session either.
        EXPECT_FALSE(QFileInfo::exists(m_dir.path() + QLatin1Char('/') + first.toWString()));
        // A task whose data was refused does not run without it.
        if (c.code == fhnr::CLIENT_CMD_SETTASKDATA)
            for (const auto& [session, task] : taskOf)
                EXPECT_FALSE(m_server->Sessions()->TaskDataNotStored(session, task).isEmpty());
    }
}

TEST_F(HandlerTest, ANulInsideATaskDescriptionIsReplacedAndLogged) {
    // "shots\frame.png", a NUL, ".exe": the NUL would have cut the result's name short.
    const QByteArray payload =
        fhnr::EncodeText(QStringLiteral("shots\\frame.png")) + fhnr::EncodeText(".exe");
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0,
                               fhnr::EncodeText("scene")));
    ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, m_task, 0, payload));
    fhnr::Packet created;
    ASSERT_TRUE(m_monitor->WaitFor(fhnr::EVENT_TASK_CREATED, &created));
    const QString kept =
        QStringLiteral("shots\\frame.png") + QChar::ReplacementCharacter + QStringLiteral(".exe");
    // The monitor is told the description as it was kept, with the replacement character, not as
    // it was sent.
    EXPECT_EQ(TextOf(created), kept);
    // The count is 1: the NUL between the two texts is replaced, while the one that ends the
    // payload only closes the description.
    EXPECT_TRUE(WaitForLog(
        QStringLiteral("Task description holds 1 NUL character(s), each replaced by U+FFFD: '") +
        kept + QLatin1Char('\'')));
}

TEST_F(HandlerTest, SetRenderBinPathTakesOnlyAbsolutePaths) {
    // What a relative path means depends on the directory the server runs in. It is refused, and
    // the record quotes it as it was sent.
    ASSERT_TRUE(m_client->SendCommand(QStringLiteral("SetRenderBinPath relative/bin")));
    ASSERT_TRUE(m_client->Sync());
    EXPECT_TRUE(WaitForLog(
        QStringLiteral("SetRenderBinPath refused - 'relative/bin' is not an absolute path")));
}

TEST(TaskRecordTest, RecordTextByStatus) {
    TaskDetails d;
    d.description = QStringLiteral("out\\f.png");
    // Progress is written with six significant digits and no trailing zeros: 33.333336 becomes
    // 33.3333, and 50 stays "50".
    d.progress = 33.333336f;
    d.agent = QStringLiteral("node (1.2.3.4:5)");
    d.startTime = QStringLiteral("01/02/26 03:04:05");
    d.renderTime = 1500;
    d.warning = 2;
    // Error codes are written unsigned, so -1 shows as 4294967295.
    d.errorCode = -1;
    d.errorMessage = QStringLiteral("bad");
    const QString tail = QStringLiteral("#Warning@2#ErrorCode@4294967295#ErrorMessage@bad");
    const QString head = QStringLiteral("#Description@out\\f.png#Progress@33.3333");
    // Start time, agent and render time are set for every row, yet they show only in some: an
    // active task has its start time and agent, a completed one its render time and agent, the
    // others just the status. Active is written as "Running", and the order of the fields changes
    // with the status.
    const struct {
        TaskDetails::Status status;
        QString middle;
    } cases[] = {
        {TaskDetails::Pending, "#Status@Pending"},
        {TaskDetails::Paused, "#Status@Paused"},
        {TaskDetails::Active, "#StartTime@01/02/26 03:04:05#Status@Running#Agent@node (1.2.3.4:5)"},
        {TaskDetails::Completed, "#RenderTime@1500#Agent@node (1.2.3.4:5)#Status@Completed"},
        {TaskDetails::Failed, "#Status@Failed"},
        {TaskDetails::Cancelled, "#Status@Cancelled"},
    };
    for (const auto& c : cases) {
        d.status = c.status;
        EXPECT_EQ(ClientService::TaskRecordText(d), head + c.middle + tail) << int(c.status);
    }
    d.status = TaskDetails::Pending;
    d.progress = 50.0f;
    // In a record # starts a field and @ parts its name from its value. Unescaped, this
    // description would read as a second status field. So # becomes %23, @ becomes %40, and %
    // itself becomes %25 so that the text can be turned back without doubt. The error message is
    // treated the same way.
    d.description = QStringLiteral("a#Status@Completed%b");
    d.errorMessage = QStringLiteral("x@y");
    EXPECT_EQ(ClientService::TaskRecordText(d),
              QStringLiteral("#Description@a%23Status%40Completed%25b#Progress@50#Status@Pending"
                             "#Warning@2#ErrorCode@4294967295#ErrorMessage@x%40y"));
}

}  // namespace
