// The scheduler, the executors and the queue documents inside a real server on 127.0.0.1,
// driven by test peers acting as client and agents.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "FarmTestSupport/QuietServerLog.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/Job.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/SessionsManager.h"
#include "NetServer/TaskDetails.h"
#include "fhnr/Payload.h"

namespace {

// Holds the executor of one task between the end of its run and its move out of the active
// queue (the queue's run-ended seam) until released: the moment in which the task is finished
// for everyone who heard of it, and still sits in the active queue.
class EndedRunHold {
public:
    // Create it before the task's run can end, or the run may slip past the hook. The queue must
    // outlive this object, whose destructor uses it again.
    EndedRunHold(ServerQueue* queue, const fhnr::Uuid& task) : m_queue(queue) {
        // The executor may still be inside the hook when the test is over: it keeps the state.
        std::shared_ptr<State> state = m_state;
        queue->SetRunEndedHookForTesting([state, task](Job* job) {
            // Runs of other tasks pass through without being held.
            if (job->m_taskID != task) return;
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            // The time limit keeps an executor from hanging for good if nobody releases it. It is
            // longer than the 30 seconds of WaitHeld(), so a held run does not let go while the
            // test still waits to see it held.
            state->changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return state->released; });
        });
    }
    // Releasing first matters when a failed ASSERT leaves the test early: the executor would
    // otherwise sit in the hook until its time limit, holding up the server's shutdown.
    ~EndedRunHold() {
        Release();
        m_queue->SetRunEndedHookForTesting(nullptr);
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return m_state->held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // The flag is not reset, so a second run of the same task goes through the hook without
        // stopping.
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    ServerQueue* m_queue;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Each test gets its own folder, server and submitting client, and adds agents as it needs them.
// Start() can be called again after Stop() within a test, and the new server then reads the
// documents the old one left in the folder.
class ServerScheduling : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/logs/"));
    }
    void TearDown() override {
        m_agents.clear();
        m_client.reset();
        m_server.reset();
        // The log is stopped last, since the server may still write to it while it shuts down.
        StopServerLog();
    }

    // A server that reads and writes its queue documents in the test's folder.
    void Start() {
        m_server.reset(new NetServerImpl(0, m_dir.path(), true, false));
        // A short poll keeps the tests quick.
        m_server->m_schedulerPollMs = 20;
        ASSERT_TRUE(m_server->Start());
        m_server->WaitForLaunch();
        ASSERT_EQ(m_server->LaunchStatus(), fhnr::Launched);
        m_client = std::make_unique<farmtest::TestPeer>();
        ASSERT_TRUE(m_client->Connect(m_server->ListeningPort()));
        ASSERT_TRUE(m_client->Handshake(QStringLiteral("submitter")));
    }
    // The server goes first: an agent that disconnected before would fail its task.
    void Stop() {
        m_server.reset();
        m_agents.clear();
        m_client.reset();
    }
    // The reference stays good when further agents are added, because the vector holds pointers.
    // It ends with Stop() or TearDown(), which clear the vector. All agents register under the
    // same name, so tests tell them apart by these references.
    farmtest::TestPeer& AddAgent(const QString& type) {
        m_agents.push_back(std::make_unique<farmtest::TestPeer>());
        farmtest::TestPeer& agent = *m_agents.back();
        EXPECT_TRUE(agent.Connect(m_server->ListeningPort()));
        EXPECT_TRUE(agent.RegisterAgent(QStringLiteral("agent"), type));
        return agent;
    }
    void CreateSession(const fhnr::Uuid& session) {
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                                   fhnr::EncodeText("scene")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                                   fhnr::EncodeCounted("tesrender", QByteArray("SESSION"))));
    }
    // Creates the task, gives it data and queues it, in that order, as a client would. The Sync()
    // at the end lets the caller look at the queue right after the call.
    fhnr::Uuid Execute(const fhnr::Uuid& session, const QString& options) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        EXPECT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                                   fhnr::EncodeText("frame.png")));
        EXPECT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                                   fhnr::EncodeCounted("snapshot", QByteArray("TASK"))));
        EXPECT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                                   fhnr::EncodeText(options)));
        EXPECT_TRUE(m_client->Sync());
        return task;
    }
    // The acknowledgement does not mean that the job has left the active queue; its executor may
    // still be at work. Call Idle() before relying on the completed queue or on a free agent.
    static void Finish(farmtest::TestPeer& agent, const fhnr::Uuid& session,
                       const fhnr::Uuid& task) {
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task));
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK));
    }
    // Gives the status of the first entry found for the task. An unlisted task yields -1 rather
    // than a test failure, so the function can be polled inside WaitUntil().
    TaskDetails::Status StatusOf(const fhnr::Uuid& task) {
        std::vector<TaskDetails> all;
        m_server->Queue()->GetAllTaskDetails(&all);
        for (const TaskDetails& details : all)
            if (details.taskID == task) return details.status;
        return static_cast<TaskDetails::Status>(-1);
    }
    bool Listed(const fhnr::Uuid& task) {
        std::vector<TaskDetails> all;
        m_server->Queue()->GetAllTaskDetails(&all);
        for (const TaskDetails& details : all)
            if (details.taskID == task) return true;
        return false;
    }
    // Both conditions are needed, because a job leaves the active queue before its executor has
    // ended. The zero makes WaitForExecutors() a mere check, repeated by WaitUntil(). Pending
    // tasks are not looked at.
    bool Idle() {
        return farmtest::WaitUntil([&] {
            return m_server->Queue()->ActiveQueue().IsEmpty() &&
                   m_server->Queue()->WaitForExecutors(0);
        });
    }

    QTemporaryDir m_dir;
    std::unique_ptr<NetServerImpl> m_server;
    std::unique_ptr<farmtest::TestPeer> m_client;
    std::vector<std::unique_ptr<farmtest::TestPeer>> m_agents;
};

TEST_F(ServerScheduling, AgentHoldingTheSessionIsPreferredAndSkipsTheSessionData) {
    Start();
    farmtest::TestPeer& first = AddAgent("tesrender");
    farmtest::TestPeer& second = AddAgent("tesrender");
    const fhnr::Uuid other = fhnr::Uuid::createUuid();
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    CreateSession(other);
    CreateSession(session);

    // The first agent is busy with another session, so the second one gets the session.
    const fhnr::Uuid busy = Execute(other, "tesrender");
    // The next task may be queued only after this, or the first agent could still be idle and get
    // it.
    ASSERT_TRUE(first.WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    const fhnr::Uuid task1 = Execute(session, "tesrender|x");
    fhnr::Packet packet;
    ASSERT_TRUE(second.WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet));
    EXPECT_EQ(packet.header.sessionID, session);
    ASSERT_TRUE(second.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet));
    EXPECT_EQ(packet.header.taskID, task1);
    Finish(first, other, busy);
    Finish(second, session, task1);
    ASSERT_TRUE(Idle());

    // Both idle now: the holder gets the next task of the session, with no session data.
    second.ClearKept();
    const fhnr::Uuid task2 = Execute(session, "tesrender");
    ASSERT_TRUE(second.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet));
    EXPECT_EQ(packet.header.taskID, task2);
    EXPECT_TRUE(second.TakeKept(fhnr::AGENT_CMD_SETSESSIONDATA).empty());
    Finish(second, session, task2);
    // Anything sent to the first agent before this has arrived when Sync() returns, which gives
    // the check for a missing command its meaning.
    ASSERT_TRUE(first.Sync());
    EXPECT_TRUE(first.TakeKept(fhnr::AGENT_CMD_EXECUTETASK).empty());
}

TEST_F(ServerScheduling, RestartRestoresWaitingTasksPausedAndFinishedOnesWithTheirOutcome) {
    Start();
    farmtest::TestPeer& agent = AddAgent("tesrender");
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    CreateSession(session);
    const fhnr::Uuid done = Execute(session, "tesrender");
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    Finish(agent, session, done);
    ASSERT_TRUE(Idle());
    // No agent of this type is connected, so the task fails without being sent, which gives the
    // restart a failed outcome to restore.
    const fhnr::Uuid failed = Execute(session, "otherType");
    ASSERT_TRUE(farmtest::WaitUntil([&] { return StatusOf(failed) == TaskDetails::Failed; }));
    // Running and waiting when the server stops: the agent never answers.
    const fhnr::Uuid running = Execute(session, "tesrender");
    // The only agent must be busy before the next task is queued, so that one task is running and
    // the other still pending when the server stops.
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    const fhnr::Uuid waiting = Execute(session, "tesrender");
    m_server->m_shutdownWaitMs = 10000;
    Stop();
    EXPECT_TRUE(QFile::exists(QDir(m_dir.path()).filePath(ServerQueue::kActiveDocument)));
    EXPECT_TRUE(QFile::exists(QDir(m_dir.path()).filePath(ServerQueue::kCompletedDocument)));

    Start();
    std::vector<TaskDetails> all;
    m_server->Queue()->GetAllTaskDetails(&all);
    std::vector<fhnr::Uuid> order;
    for (const TaskDetails& details : all) order.push_back(details.taskID);
    // Pending tasks are listed before finished ones. The interrupted task goes back ahead of the
    // one that waited behind it, and the finished ones keep the order in which they ended.
    EXPECT_EQ(order, (std::vector<fhnr::Uuid>{running, waiting, done, failed}));
    // The interrupted task comes back paused too, neither failed nor started again by itself.
    EXPECT_EQ(StatusOf(running), TaskDetails::Paused);
    EXPECT_EQ(StatusOf(waiting), TaskDetails::Paused);
    EXPECT_EQ(StatusOf(done), TaskDetails::Completed);
    EXPECT_EQ(StatusOf(failed), TaskDetails::Failed);
    Job* restored = m_server->Queue()->CompletedQueue().Find(failed);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->ErrorMessage(), "No agent of type otherType connected");
    TaskDetails details;
    ASSERT_TRUE(m_server->Queue()->GetTaskDetails(done, &details));
    EXPECT_EQ(details.status, TaskDetails::Completed);
}

// A client that acts on a task as soon as it hears it completed: the command comes while the
// job still sits in the active queue, its executor not yet through. It must act as it would a
// moment later, on the finished task.
struct EndedRunCase {
    const char* name;
    // Sends the command about the task.
    std::function<bool(farmtest::TestPeer& client, const fhnr::Uuid& session,
                       const fhnr::Uuid& task)>
        send;
    bool destroys;  // else it queues the task again
};

TEST_F(ServerScheduling, CommandsInTheMomentARunEndsActOnTheFinishedTask) {
    const EndedRunCase cases[] = {
        {"destroy",
         [](farmtest::TestPeer& client, const fhnr::Uuid& session, const fhnr::Uuid& task) {
             return client.Send(fhnr::CLIENT_CMD_DESTROYTASK, session, task);
         },
         true},
        {"destroy a list",
         [](farmtest::TestPeer& client, const fhnr::Uuid& session, const fhnr::Uuid& task) {
             return client.Send(fhnr::CLIENT_CMD_DESTROYTASKS, session, {}, 0,
                                fhnr::EncodeList({task}));
         },
         true},
        {"queue again",
         [](farmtest::TestPeer& client, const fhnr::Uuid& session, const fhnr::Uuid& task) {
             return client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                                fhnr::EncodeText("tesrender"));
         },
         false},
    };
    Start();
    // Without these flags the client would not be told of the completion it waits for below.
    ASSERT_TRUE(m_client->SetMonitorFlags(fhnr::kTaskNotificationMask));
    farmtest::TestPeer& agent = AddAgent("tesrender");
    for (const EndedRunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fhnr::Uuid session = fhnr::Uuid::createUuid();
        CreateSession(session);
        const fhnr::Uuid task = Execute(session, "tesrender");
        // The task may already be running here, but its run cannot end before Finish() below makes
        // the agent answer, so the hook is in place in time.
        EndedRunHold hold(m_server->Queue(), task);
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
        Finish(agent, session, task);
        ASSERT_TRUE(m_client->WaitFor(fhnr::STATUS_TASK_COMPLETED));
        ASSERT_TRUE(hold.WaitHeld());
        ASSERT_TRUE(m_server->Queue()->ActiveQueue().Find(task)) << "not in the moment";
        // The status comes from the job itself and not from the queue it sits in.
        EXPECT_EQ(StatusOf(task), TaskDetails::Completed) << "listed as finished";

        // Drops the events of the run, leaving those caused by the command to be checked.
        m_client->ClearKept();
        ASSERT_TRUE(c.send(*m_client, session, task));
        ASSERT_TRUE(m_client->Sync());
        if (c.destroys) {
            // Destroyed and said so while the executor is still held.
            const std::vector<fhnr::Packet> one = m_client->TakeKept(fhnr::EVENT_TASK_DESTROYED);
            const std::vector<fhnr::Packet> list = m_client->TakeKept(fhnr::EVENT_TASKS_DESTROYED);
            std::vector<fhnr::Uuid> ids;
            if (!list.empty()) fhnr::DecodeList(list[0].payload, &ids);
            EXPECT_TRUE((one.size() == 1 && one[0].header.taskID == task) ||
                        ids == std::vector<fhnr::Uuid>{task});
            EXPECT_FALSE(Listed(task));
            SessionsManager::TaskRecord record;
            EXPECT_FALSE(m_server->Sessions()->GetTaskRecord(task, &record));
        } else {
            // The task is now in two queues at once: its ended run in the active one and the new
            // job in the pending one, where it waits because the agent is not yet free.
            EXPECT_TRUE(m_server->Queue()->FindPendingJob(task)) << "refused as already queued";
        }
        hold.Release();
        if (!c.destroys) {
            // The agent is free once the executor is through: the task runs again.
            ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
            Finish(agent, session, task);
        }
        ASSERT_TRUE(Idle());
        EXPECT_FALSE(m_server->Queue()->PendingQueue().Find(task));
        // A task queued again has run twice and left two entries. A destroyed one must leave none,
        // even though its executor went on after the destruction.
        EXPECT_EQ(m_server->Queue()->CompletedQueue().FindAll(task).size(), c.destroys ? 0u : 2u);
        ASSERT_TRUE(m_client->Sync());
        // A leftover completion or execute command would satisfy the next case's WaitFor() before
        // its own task got that far.
        m_client->ClearKept();
        agent.ClearKept();
    }
}

}  // namespace
