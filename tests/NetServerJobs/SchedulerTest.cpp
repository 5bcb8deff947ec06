/*
 * Runs scheduler passes against a fake server and checks which waiting job goes to which agent and
 * where the job ends up afterwards. A test registers agents, queues tasks and calls RunPass(),
 * whose result tells whether the pass dealt with a job. A dispatched job is then in the hands of
 * an executor working in the background, which reacts to the status the test sets on the job, so
 * its results are waited for rather than read at once. One test starts the scheduler's own thread
 * instead of calling RunPass().
 */
#include <gtest/gtest.h>

#include <thread>

#include "FakeJobServer.h"
#include "NetServer/Job.h"
#include "NetServer/SS_Scheduler.h"
#include "NetServer/ServerQueue.h"
#include "TestWait.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

// Queues on a fake server without documents; passes are run one at a time by the test.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeepAceInitialised();
        server.saveQueues = false;
    }
    // Executors use the queue and the fake server from the background, so they must be through
    // before the fixture's members are destroyed. One still busy after 10 seconds fails the test.
    void TearDown() override { EXPECT_TRUE(queue.WaitForExecutors(10000)); }

    // Adds a new task to the fake server and queues it. A null session stands for the fixture's
    // default one, so tasks queued without a session share it. The agent type is the part of the
    // options before a '|': "NodeAgent|x" asks for a NodeAgent.
    fhnr::Uuid Queue(const QString& options, bool paused = false,
                     const fhnr::Uuid& session = fhnr::Uuid()) {
        const fhnr::Uuid s = session.isNull() ? defaultSession : session;
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        server.AddTask(s, task);
        EXPECT_EQ(queue.ExecuteTask(s, task, paused, options), ServerQueue::ExecuteResult::Queued);
        return task;
    }
    // Looks for the execute command of this very task, so a command the same agent got for an
    // earlier task does not count.
    bool ExecuteSentTo(const ClientServicePtr& agent, const fhnr::Uuid& task) {
        return server.WaitFor([&] {
            for (const SentPacket& p : FakeJobServer::Of(agent)->sent)
                if (p.code == fhnr::AGENT_CMD_EXECUTETASK && p.task == task) return true;
            return false;
        });
    }
    // The executor moves the job some time after its final status is set, hence the wait.
    bool InCompleted(const fhnr::Uuid& task) {
        return WaitUntil([&] { return queue.CompletedQueue().Find(task) != nullptr; });
    }
    // Plays the agent's part for a dispatched task. The job must already be in the active queue,
    // so call this after ExecuteSentTo() has succeeded. A failed ASSERT here leaves the helper,
    // not the calling test.
    void Finish(const fhnr::Uuid& task) {
        Job* job = queue.FindActiveJob(task);
        ASSERT_TRUE(job);
        job->SetStarted();
        job->Complete();
        ASSERT_TRUE(InCompleted(task));
    }

    // The order of declaration matters: the queue points to the server and the scheduler to the
    // queue, and members are destroyed in reverse, so neither outlives what it points to.
    FakeJobServer server;
    ServerQueue queue{&server};
    SS_Scheduler scheduler{&queue};
    fhnr::Uuid defaultSession = fhnr::Uuid::createUuid();
};

TEST_F(SchedulerTest, PausedFirstJobIsPassedOver) {
    auto agent = server.AddAgent("a", "NodeAgent");
    const fhnr::Uuid paused = Queue("NodeAgent", true);
    const fhnr::Uuid waiting = Queue("NodeAgent");
    EXPECT_TRUE(scheduler.RunPass());
    ASSERT_TRUE(ExecuteSentTo(agent, waiting));
    EXPECT_EQ(queue.PendingQueue().Front()->m_taskID, paused);
    EXPECT_FALSE(scheduler.RunPass()) << "only the paused job is left";
    Finish(waiting);
}

// An idle TypeB agent does not help the second job: the pass stops at a first job whose type is
// connected but busy. Once the TypeA agent is free, two passes send the two jobs in queue order,
// one job a pass.
TEST_F(SchedulerTest, FirstJobBlocksTheLineWhileItsTypeIsBusy) {
    auto busy = server.AddAgent("a", "TypeA");
    auto idle = server.AddAgent("b", "TypeB");
    server.With([&] { return FakeJobServer::Of(busy)->state = FakeAgentState::Working; });
    const fhnr::Uuid first = Queue("TypeA");
    const fhnr::Uuid second = Queue("TypeB");
    EXPECT_FALSE(scheduler.RunPass());
    EXPECT_TRUE(queue.ActiveQueue().IsEmpty());
    EXPECT_TRUE(server.Sent(idle).empty());

    server.SetAgentAvailable(busy.get());
    EXPECT_TRUE(scheduler.RunPass());
    ASSERT_TRUE(ExecuteSentTo(busy, first));
    EXPECT_TRUE(scheduler.RunPass());
    ASSERT_TRUE(ExecuteSentTo(idle, second));
    Finish(first);
    Finish(second);
}

// The disabled agent still counts as connected, so the job keeps waiting instead of failing as it
// would with no agent of its type.
TEST_F(SchedulerTest, OnlyDisabledAgentsOfTheTypeMakeTheJobWait) {
    auto agent = server.AddAgent("a", "NodeAgent");
    server.With([&] { return FakeJobServer::Of(agent)->enabled = false; });
    const fhnr::Uuid task = Queue("NodeAgent|x");
    EXPECT_FALSE(scheduler.RunPass());
    EXPECT_EQ(queue.PendingQueue().Front()->m_taskID, task);
    EXPECT_TRUE(queue.CompletedQueue().IsEmpty());
}

struct UnschedulableCase {
    const char* options;
    const char* message;
};

TEST_F(SchedulerTest, JobWithoutAnyAgentOfItsTypeFailsAtOnce) {
    server.AddAgent("a", "NodeAgent");
    const UnschedulableCase cases[] = {
        {"", "No agent of type  connected"},
        {"OtherAgent|x", "No agent of type OtherAgent connected"},
        {"NodeAgent:9.0-1", "No agent of type NodeAgent:9.0-1 connected"},
    };
    for (const UnschedulableCase& c : cases) {
        // Drops the broadcasts of the round before, since exactly one is expected below. The
        // monitor's names survive this and add up to three by the end of the test.
        server.ClearRecords();
        const fhnr::Uuid task = Queue(c.options);
        EXPECT_TRUE(scheduler.RunPass()) << c.options;
        // Looked up without waiting: the job is already in the completed queue when RunPass()
        // returns.
        Job* job = queue.CompletedQueue().Find(task);
        ASSERT_TRUE(job) << c.options;
        EXPECT_EQ(job->Status(), JobStatus::Failed);
        EXPECT_EQ(job->ErrorCode(), 0);
        EXPECT_EQ(job->ErrorMessage(), c.message);
        EXPECT_EQ(queue.PendingQueue().Find(task), nullptr);
        const std::vector<SentPacket> events = server.Broadcasts();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, fhnr::EVENT_TASK_FAILED);
        EXPECT_EQ(events[0].mask, 2u);
        QString text;
        ASSERT_TRUE(fhnr::DecodeText(events[0].payload, &text));
        // The event's text is the message, a '|' and the error code, for example "No agent of type
        // OtherAgent connected|0".
        EXPECT_EQ(text, QString(c.message) + "|0");
    }
    EXPECT_EQ(server.monitor.Names(), (std::vector<std::string>{"failed", "failed", "failed"}));
}

struct OutcomeCase {
    const char* name;
    std::function<void(Job&)> end;
    // Where the job must be once its executor is through: in the completed queue, first in the
    // pending queue, or in neither.
    enum Place { Completed, PendingHead, Nowhere } place;
    JobStatus status;
};

TEST_F(SchedulerTest, ExecutorMovesTheJobByItsFinalStatus) {
    auto agent = server.AddAgent("a", "NodeAgent");
    const OutcomeCase cases[] = {
        {"completed", [](Job& j) { j.SetStarted(); j.Complete(); }, OutcomeCase::Completed,
         JobStatus::Completed},
        {"cancelled", [](Job& j) { j.SetCancelled(); }, OutcomeCase::Completed,
         JobStatus::Cancelled},
        {"failed", [](Job& j) { j.SetFailed(3, "worker died"); }, OutcomeCase::Completed,
         JobStatus::Failed},
        {"returned", [](Job& j) { j.SetStarted(); j.SetStatus(JobStatus::Pending); },
         OutcomeCase::PendingHead, JobStatus::Pending},
        {"dropped", [](Job& j) { j.SetStatus(JobStatus::Dropped); }, OutcomeCase::Nowhere,
         JobStatus::Dropped},
    };
    for (const OutcomeCase& c : cases) {
        // A paused job goes in first and stays at the head. In the "returned" case the task must
        // end up in front of it, which tells a return to the head from one to the tail.
        const fhnr::Uuid other = Queue("NodeAgent", true);
        const fhnr::Uuid task = Queue("NodeAgent");
        ASSERT_TRUE(scheduler.RunPass()) << c.name;
        ASSERT_TRUE(ExecuteSentTo(agent, task)) << c.name;
        Job* job = queue.FindActiveJob(task);
        ASSERT_TRUE(job) << c.name;
        c.end(*job);
        ASSERT_TRUE(WaitUntil([&] { return queue.ActiveQueue().IsEmpty(); })) << c.name;
        // An empty active queue does not yet mean that the executor has ended. The checks on the
        // agent's state below need it to be through.
        ASSERT_TRUE(queue.WaitForExecutors(10000));
        switch (c.place) {
        case OutcomeCase::Completed:
            ASSERT_TRUE(queue.CompletedQueue().Find(task)) << c.name;
            EXPECT_EQ(queue.CompletedQueue().Find(task)->Status(), c.status) << c.name;
            break;
        case OutcomeCase::PendingHead:
            EXPECT_EQ(queue.PendingQueue().Front()->m_taskID, task) << c.name;
            EXPECT_EQ(queue.PendingQueue().Front()->Status(), c.status) << c.name;
            EXPECT_EQ(server.Broadcasts().back().code, fhnr::STATUS_TASK_ASSIGNED) << c.name;
            // RemovePending() hands the job over, so it is deleted here. Left at the head, it
            // would be dispatched by the next round's pass in place of that round's own task.
            delete queue.RemovePending(task);
            break;
        case OutcomeCase::Nowhere:
            EXPECT_EQ(queue.PendingQueue().Find(task), nullptr) << c.name;
            EXPECT_EQ(queue.CompletedQueue().Find(task), nullptr) << c.name;
            EXPECT_FALSE(server.HasStoredTask(task)) << c.name << ": task data removed";
            break;
        }
        EXPECT_EQ(FakeJobServer::Of(agent)->state, FakeAgentState::Available) << c.name;
        EXPECT_EQ(FakeJobServer::Of(agent)->activeJob, nullptr) << c.name;
        delete queue.RemovePending(other);
    }
}

TEST_F(SchedulerTest, ThreadDispatchesAtOnceWhenWokenAndStopsPromptly) {
    // With a one-minute poll, only the wake-ups can make these happen in time.
    scheduler.SetPollMs(60000);
    // The thread must be joinable for the wait() at the end of the test to collect it.
    ASSERT_EQ(scheduler.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
    auto agent = server.AddAgent("a", "NodeAgent");
    const fhnr::Uuid first = Queue("NodeAgent");
    ASSERT_TRUE(ExecuteSentTo(agent, first));
    const fhnr::Uuid second = Queue("NodeAgent");
    EXPECT_EQ(queue.PendingQueue().Front()->m_taskID, second) << "agent busy";
    Finish(first);  // the executor's end frees the agent and wakes the scheduler
    ASSERT_TRUE(ExecuteSentTo(agent, second));
    Finish(second);
    scheduler.Stop();
    EXPECT_EQ(scheduler.wait(), 0);
    EXPECT_GE(server.installCount(), 1);
}

// The store could not keep the task's latest data: the executor fails the job with that
// reason before anything is sent to the agent; once the data is stored, the task runs.
TEST_F(SchedulerTest, TaskWhoseDataIsNotStoredFailsUnsentAndRunsOnceStored) {
    auto agent = server.AddAgent("a", "NodeAgent");
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    server.AddTask(defaultSession, task);
    server.SetDataNotStored(task, QStringLiteral("No space left on device"));
    ASSERT_EQ(queue.ExecuteTask(defaultSession, task, false, "NodeAgent"),
              ServerQueue::ExecuteResult::Queued);
    ASSERT_TRUE(scheduler.RunPass());
    // Waits for either outcome, so that a task wrongly sent to the agent shows up at once and not
    // as a timeout.
    ASSERT_TRUE(WaitUntil(
        [&] { return !server.Sent(agent).empty() || queue.CompletedQueue().Find(task); }));
    ASSERT_TRUE(server.Sent(agent).empty()) << "sent to the agent without its data";
    ASSERT_TRUE(queue.WaitForExecutors(10000));
    Job* failed = queue.CompletedQueue().Find(task);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Status(), JobStatus::Failed);
    EXPECT_EQ(failed->ErrorCode(), Job::kDataNotStoredCode);
    EXPECT_EQ(failed->ErrorMessage(),
              "Task data could not be stored on the server: No space left on device");
    EXPECT_TRUE(server.Sent(agent).empty()) << "nothing reaches the agent";
    EXPECT_EQ(FakeJobServer::Of(agent)->state, FakeAgentState::Available);
    // A job failed by its executor is reported under two names. One that finds no agent of its
    // type gives just "failed", as the test of unschedulable jobs expects.
    EXPECT_EQ(server.monitor.Names(), (std::vector<std::string>{"failed", "failure"}));
    for (const SentPacket& event : server.Broadcasts())
        EXPECT_NE(event.code, fhnr::STATUS_TASK_ASSIGNED) << "never assigned to an agent";

    server.SetDataNotStored(task, QString());
    ASSERT_EQ(queue.ExecuteTask(defaultSession, task, false, "NodeAgent"),
              ServerQueue::ExecuteResult::Queued);
    ASSERT_TRUE(scheduler.RunPass());
    ASSERT_TRUE(ExecuteSentTo(agent, task));
    Job* job = queue.FindActiveJob(task);
    ASSERT_TRUE(job);
    job->SetStarted();
    job->Complete();
    // The failed run stays listed, so the second run makes two entries. Waiting with Find() would
    // be satisfied at once by the old one.
    ASSERT_TRUE(WaitUntil([&] { return queue.CompletedQueue().FindAll(task).size() == 2; }));
}

}  // namespace
