/*
 * Places tasks in a server queue as waiting, running or finished, then checks what cancel,
 * destroy, pause, swap, return and session stop do to the queues, the stored task and the packets
 * sent. The fixture joins a real queue and scheduler to a fake server that records packets and
 * broadcasts. Make brings a task to the wanted place, the test acts on it, and the test reads
 * queues and records afterwards. Running jobs are served by executors on other threads, so a test
 * waits for them before it looks at where a job ended up.
 */
#include <gtest/gtest.h>

#include <future>

#include "FakeJobServer.h"
#include "NetServer/Job.h"
#include "NetServer/SS_Scheduler.h"
#include "NetServer/ServerQueue.h"
#include "TestWait.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

enum class Where { Pending, Running, Finished };

const char* NameOf(Where where) {
    switch (where) {
    case Where::Pending: return "pending";
    case Where::Running: return "running";
    default: return "finished";
    }
}

// A task in each place: waiting, running on a fake agent (through the real scheduler pass and
// executor), or completed.
class TaskFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeepAceInitialised();
        server.saveQueues = false;
        agent = server.AddAgent("node (127.0.0.1:4000)", "NodeAgent");
        agents.push_back(agent);
    }
    // The fixture's members are destroyed after this, so no executor may still be using them.
    // Failing the active jobs lets their executors end, and the wait confirms that they did.
    void TearDown() override {
        for (Job* job : queue.ActiveQueue().Jobs()) job->SetFailed(1, "test over");
        EXPECT_TRUE(queue.WaitForExecutors(10000));
    }

    // Queues a new task and moves it on until it is in the wanted place. A waiting task is queued
    // paused and then released unless paused is set. A running one goes through a scheduler pass
    // and is reported started by the test itself, since the fake agent sends no such report here.
    // A finished one is completed in the same way.
    fhnr::Uuid Make(Where where, bool paused = false) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        server.AddTask(session, task);
        EXPECT_EQ(queue.ExecuteTask(session, task, paused || where == Where::Pending, "NodeAgent"),
                  ServerQueue::ExecuteResult::Queued);
        // This path returns before the records are cleared at the end, so a test that counts
        // broadcasts after making a waiting task has to call ClearRecords itself.
        if (where == Where::Pending) {
            if (!paused) queue.PauseJob(task, false);
            return task;
        }
        // Only this task may be picked by the pass: hold the other waiting ones back. The task
        // itself stays out of the list: once its executor runs, setting it back to Pending
        // would return it to the queue.
        std::vector<Job*> heldBack;
        // Only jobs that are Pending and accept the change to Paused are remembered. A job that
        // was paused already is left out, so the release after the pass doesn't wake it.
        for (Job* job : queue.PendingQueue().Jobs()) {
            if (job->m_taskID != task && job->Status() == JobStatus::Pending &&
                job->SetStatus(JobStatus::Paused))
                heldBack.push_back(job);
        }
        queue.PauseJob(task, false);
        // A running task needs an idle agent: add one when all are busy.
        bool idle = false;
        for (const ClientServicePtr& each : agents)
            idle = idle || server.With([&] { return FakeJobServer::Of(each)->state ==
                                                    FakeAgentState::Available; });
        if (!idle) agents.push_back(server.AddAgent("node (127.0.0.1:4000)", "NodeAgent"));
        EXPECT_TRUE(scheduler.RunPass());
        for (Job* job : heldBack) job->SetStatus(JobStatus::Pending);
        // The execute packet is sent from the executor's thread, some time after the pass returns.
        // Searching the agents' packets for this task also tells which of them got it, and that
        // one becomes the fixture's agent.
        EXPECT_TRUE(server.WaitFor([&] {
            for (const ClientServicePtr& each : agents)
                for (const SentPacket& p : FakeJobServer::Of(each)->sent)
                    if (p.code == fhnr::AGENT_CMD_EXECUTETASK && p.task == task) {
                        agent = each;
                        return true;
                    }
            return false;
        }));
        Job* job = queue.FindActiveJob(task);
        job->SetStarted();
        if (where == Where::Finished) {
            job->Complete();
            // Complete only reports the end of the work; the move to the completed queue follows
            // on the executor's side, so it has to be waited for.
            EXPECT_TRUE(WaitUntil([&] { return queue.CompletedQueue().Find(task) != nullptr; }));
        }
        // Drops the execute packet and whatever else the setup recorded, so that later counts such
        // as CancelsSent cover the tested call alone.
        server.ClearRecords();
        return task;
    }
    Where Place(const fhnr::Uuid& task) {
        if (queue.ActiveQueue().Find(task)) return Where::Running;
        if (queue.PendingQueue().Find(task)) return Where::Pending;
        return Where::Finished;
    }
    // True when none of the three queues holds the task. A destroyed running task gets there only
    // after its executor has ended, so call ExecutorsDone first.
    bool Nowhere(const fhnr::Uuid& task) {
        return !queue.ActiveQueue().Find(task) && !queue.PendingQueue().Find(task) &&
               !queue.CompletedQueue().Find(task);
    }
    // Adds up the cancel packets over all agents since the last ClearRecords, because a test with
    // several running tasks may have used more than one agent.
    int CancelsSent() {
        int count = 0;
        for (const ClientServicePtr& each : agents)
            for (std::uint32_t code : server.SentCodes(each))
                if (code == fhnr::AGENT_CMD_CANCELTASK) ++count;
        return count;
    }
    // Waits first for the active queue to empty, up to WaitUntil's 30 seconds, then up to 10
    // seconds for the executors. If the first wait fails the second is skipped and the result is
    // false. Don't call it while holding the server lock, which an executor needs to delete a
    // dropped job.
    bool ExecutorsDone() {
        return WaitUntil([&] { return queue.ActiveQueue().IsEmpty(); }) &&
               queue.WaitForExecutors(10000);
    }

    // The order of these members matters: the queue takes a pointer to the server and the
    // scheduler one to the queue, so each is built after what it points to and destroyed before
    // it.
    FakeJobServer server;
    ServerQueue queue{&server};
    SS_Scheduler scheduler{&queue};
    ClientServicePtr agent;                // the agent of the latest running task
    std::vector<ClientServicePtr> agents;  // every agent that ran a task
    fhnr::Uuid session = fhnr::Uuid::createUuid();
};

// What one cancel should do: whether it changes the task, and how many cancel packets it sends.
// The same number is expected for the rise in server.releases, so a running task gives 1 and 1, a
// waiting one 0 and 0.
struct CancelCase {
    Where where;
    bool changes;
    int cancelPackets;
};

TEST_F(TaskFlowTest, CancelActsOnWaitingAndRunningTasksOnly) {
    const CancelCase cases[] = {
        {Where::Pending, true, 0}, {Where::Running, true, 1}, {Where::Finished, false, 0}};
    for (const CancelCase& c : cases) {
        const fhnr::Uuid task = Make(c.where);
        // The counter is compared with its value before the call, so the earlier rounds of the
        // loop don't matter.
        const int releasesBefore = server.releases;
        EXPECT_EQ(queue.CancelTask(session, task), c.changes) << NameOf(c.where);
        EXPECT_EQ(CancelsSent(), c.cancelPackets) << NameOf(c.where);
        EXPECT_EQ(server.releases - releasesBefore, c.cancelPackets) << NameOf(c.where);
        // A cancelled running job reaches the completed queue only when its executor is through,
        // so the lookup below would be too early without this wait.
        ASSERT_TRUE(ExecutorsDone());
        Job* job = queue.CompletedQueue().Find(task);
        ASSERT_TRUE(job) << NameOf(c.where);
        EXPECT_EQ(job->Status(), c.changes ? JobStatus::Cancelled : JobStatus::Completed);
        if (c.changes) {
            // The store knows it is cancelled, so a single details request says so.
            TaskDetails details;
            ASSERT_TRUE(queue.GetTaskDetails(task, &details));
            EXPECT_EQ(details.status, TaskDetails::Cancelled) << NameOf(c.where);
        }
        EXPECT_EQ(queue.CancelTask(session, task), false) << "second cancel changes nothing";
    }
}

struct DestroyCase {
    Where where;
};

TEST_F(TaskFlowTest, DestroyRemovesTheTaskFromEveryQueue) {
    for (Where where : {Where::Pending, Where::Running, Where::Finished}) {
        const fhnr::Uuid keep = Make(Where::Pending, true);  // the session keeps a job
        const fhnr::Uuid task = Make(where);
        {
            // The executor ends a dropped job and deletes it under the server lock: holding the
            // lock keeps the running job there to be looked at.
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(server.ServerLock());
            EXPECT_TRUE(queue.DestroyTask(session, task)) << NameOf(where);
            if (where == Where::Running) {
                EXPECT_EQ(CancelsSent(), 1);
                Job* job = queue.FindActiveJob(task);
                ASSERT_TRUE(job);
                EXPECT_EQ(job->Status(), JobStatus::Dropped);
            } else {
                EXPECT_FALSE(server.HasStoredTask(task)) << NameOf(where) << ": removed at once";
            }
        }
        // The guard's block has to be closed before this wait. With the lock still held, the
        // executor couldn't delete the dropped job and the active queue would not empty.
        ASSERT_TRUE(ExecutorsDone());
        EXPECT_TRUE(Nowhere(task)) << NameOf(where);
        EXPECT_FALSE(server.HasStoredTask(task)) << NameOf(where);
        EXPECT_FALSE(queue.DestroyTask(session, task)) << "nothing left to destroy";
        EXPECT_EQ(server.sessionsDestroyed, 0) << "a pending job still belongs to the session";
        // RemovePending hands the job to the caller, who has to delete it. This also leaves no
        // waiting job behind for the next round.
        delete queue.RemovePending(keep);
    }
}

// The counterpart of the test above: with no other job left in the session, destroying the
// finished task takes the session and its entry with it.
TEST_F(TaskFlowTest, DestroyingTheLastFinishedTaskOfASessionDestroysTheSession) {
    const fhnr::Uuid task = Make(Where::Finished);
    EXPECT_TRUE(queue.DestroyTask(session, task));
    EXPECT_EQ(server.sessionsDestroyed, 1);
    EXPECT_FALSE(server.HasSessionEntry(session));
}

// A start state, the request made and whether it should change anything. Pausing a paused task or
// resuming a pending one is no change, and neither is pausing a task that runs or has finished.
struct PauseCase {
    Where where;
    bool startPaused;
    bool pause;
    bool changes;
};

TEST_F(TaskFlowTest, PauseAndResumeBroadcastOnlyWhenTheyChangeSomething) {
    const PauseCase cases[] = {
        {Where::Pending, false, true, true},   {Where::Pending, true, false, true},
        {Where::Pending, true, true, false},   {Where::Pending, false, false, false},
        {Where::Running, false, true, false},  {Where::Finished, false, true, false},
    };
    // The tasks of earlier rounds stay in the queue. When the running case comes, the second and
    // fourth tasks are Pending, and Make holds them back so that the pass picks the new one.
    for (const PauseCase& c : cases) {
        const fhnr::Uuid task = Make(c.where, c.startPaused);
        server.ClearRecords();
        EXPECT_EQ(queue.PauseTask(task, c.pause), c.changes) << NameOf(c.where) << c.pause;
        const std::vector<SentPacket> events = server.Broadcasts();
        if (!c.changes) {
            EXPECT_TRUE(events.empty()) << NameOf(c.where) << c.pause;
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, fhnr::STATUS_TASK_PAUSED);
        EXPECT_EQ(events[0].task, task);
        EXPECT_TRUE(events[0].session.isNull());
        EXPECT_EQ(events[0].mask, 2u);
        // Starts as neither 0 nor 1, so a decode that left it untouched would fail the comparison
        // below.
        std::uint32_t value = 9;
        ASSERT_TRUE(fhnr::DecodeValue(events[0].payload, &value));
        EXPECT_EQ(value, c.pause ? 1u : 0u);
        EXPECT_EQ(queue.FindPendingJob(task)->Status(),
                  c.pause ? JobStatus::Paused : JobStatus::Pending);
    }
}

TEST_F(TaskFlowTest, SwapExchangesWaitingTasksAndBroadcastsOnlyThen) {
    const fhnr::Uuid a = Make(Where::Pending, true);
    const fhnr::Uuid b = Make(Where::Pending, true);
    const fhnr::Uuid c = Make(Where::Pending, true);
    const fhnr::Uuid running = Make(Where::Running);
    server.ClearRecords();

    EXPECT_TRUE(queue.SwapTasks(a, c));
    std::vector<fhnr::Uuid> order;
    for (Job* job : queue.PendingQueue().Jobs()) order.push_back(job->m_taskID);
    EXPECT_EQ(order, (std::vector<fhnr::Uuid>{c, b, a}));
    std::vector<SentPacket> events = server.Broadcasts();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, fhnr::EVENT_TASK_ORDERSWAPPED);
    // The event carries the first task in its task field and the second in its payload, so both
    // ends of the swap have to be read from different places.
    EXPECT_EQ(events[0].task, a);
    fhnr::Uuid other;
    ASSERT_TRUE(fhnr::DecodeIdentifier(events[0].payload, &other));
    EXPECT_EQ(other, c);

    server.ClearRecords();
    // Neither call has two different waiting tasks to exchange: the first names one task twice,
    // and in the second the other task is in the active queue. Both must leave clients without an
    // event.
    EXPECT_FALSE(queue.SwapTasks(b, b));
    EXPECT_FALSE(queue.SwapTasks(b, running));
    EXPECT_TRUE(server.Broadcasts().empty());
}

TEST_F(TaskFlowTest, ListFormsReportTheTasksThatChanged) {
    const fhnr::Uuid p1 = Make(Where::Pending);
    const fhnr::Uuid p2 = Make(Where::Pending);
    const fhnr::Uuid done = Make(Where::Finished);
    const fhnr::Uuid unknown = fhnr::Uuid::createUuid();
    // The answer keeps the order of the request and leaves out the unknown and the finished task.
    // The cancelled p1 then counts as finished, so the destroy below still finds it, while p2
    // stays in the completed queue.
    EXPECT_EQ(queue.CancelTasks(session, {p1, unknown, done, p2}),
              (std::vector<fhnr::Uuid>{p1, p2}));
    EXPECT_EQ(queue.DestroyTasks(session, {unknown, p1, done}),
              (std::vector<fhnr::Uuid>{p1, done}));
    EXPECT_TRUE(Nowhere(p1));
    EXPECT_TRUE(Nowhere(done));
    EXPECT_TRUE(queue.CompletedQueue().Find(p2));
}

TEST_F(TaskFlowTest, ATaskIsQueuedOnceAtATime) {
    const fhnr::Uuid pending = Make(Where::Pending);
    const fhnr::Uuid running = Make(Where::Running);
    const fhnr::Uuid done = Make(Where::Finished);
    EXPECT_EQ(queue.ExecuteTask(session, pending, false, "NodeAgent"),
              ServerQueue::ExecuteResult::Duplicate);
    EXPECT_EQ(queue.ExecuteTask(session, running, false, "NodeAgent"),
              ServerQueue::ExecuteResult::Duplicate);
    EXPECT_EQ(queue.ExecuteTask(session, done, true, "NodeAgent"),
              ServerQueue::ExecuteResult::Queued)
        << "a finished task may run again";
    // The two are the task that waited from the start and the finished one queued again; the
    // refused duplicates added nothing.
    EXPECT_EQ(queue.PendingQueue().Size(), 2u);
}

TEST_F(TaskFlowTest, TaskDetailsFollowTheStoreAndTheQueues) {
    const fhnr::Uuid created = fhnr::Uuid::createUuid();
    server.AddTask(session, created);
    const fhnr::Uuid paused = Make(Where::Pending, true);
    const fhnr::Uuid running = Make(Where::Running);
    const fhnr::Uuid done = Make(Where::Finished);

    struct Expect {
        fhnr::Uuid task;
        TaskDetails::Status single;
    };
    // The created task was stored but never queued. Asked for alone it is reported as Failed,
    // while the full list further down gives it as Pending, so the two requests can't stand in for
    // each other.
    for (const Expect& e : {Expect{created, TaskDetails::Failed}, Expect{paused, TaskDetails::Paused},
                            Expect{running, TaskDetails::Active},
                            Expect{done, TaskDetails::Completed}}) {
        TaskDetails details;
        ASSERT_TRUE(queue.GetTaskDetails(e.task, &details));
        EXPECT_EQ(details.status, e.single);
        EXPECT_EQ(details.taskID, e.task);
        EXPECT_EQ(details.sessionID, session);
    }
    TaskDetails details;
    queue.GetTaskDetails(running, &details);
    EXPECT_EQ(details.agent, "node (127.0.0.1:4000)");

    std::vector<TaskDetails> all;
    EXPECT_EQ(queue.GetAllTaskDetails(&all), 4u);
    ASSERT_EQ(all.size(), 4u);
    // The list goes through the pending, active and completed queues in that order, and ends with
    // the task known to the store alone.
    EXPECT_EQ(all[0].taskID, paused);
    EXPECT_EQ(all[0].status, TaskDetails::Paused);
    EXPECT_EQ(all[1].taskID, running);
    EXPECT_EQ(all[1].status, TaskDetails::Active);
    EXPECT_EQ(all[2].taskID, done);
    EXPECT_EQ(all[2].status, TaskDetails::Completed);
    EXPECT_EQ(all[3].taskID, created);
    EXPECT_EQ(all[3].status, TaskDetails::Pending);
}

TEST_F(TaskFlowTest, ReturningARunningTaskPutsItBackAtTheHead) {
    const fhnr::Uuid waiting = Make(Where::Pending, true);
    const fhnr::Uuid running = Make(Where::Running);
    EXPECT_TRUE(queue.ReturnActiveJob(session, running));
    EXPECT_EQ(CancelsSent(), 1);
    ASSERT_TRUE(ExecutorsDone());
    // The returned task was queued after the waiting one, yet it now stands before it.
    ASSERT_EQ(queue.PendingQueue().Front()->m_taskID, running);
    EXPECT_EQ(queue.PendingQueue().Front()->Status(), JobStatus::Pending);
    EXPECT_TRUE(queue.FindPendingJob(waiting));
    EXPECT_FALSE(queue.ReturnActiveJob(session, waiting)) << "not running";
}

// Takes the executor's steps by hand, ActivateJob, Execute and FinishExecution, so that the return
// falls exactly between the choice of the job and the start of its run. Execute must then give -1
// without sending a packet, and FinishExecution puts the job back at the head.
TEST_F(TaskFlowTest, JobReturnedBeforeItsRunBeganIsNotSentWhenTheRunStarts) {
    const fhnr::Uuid task = Make(Where::Pending);
    Job* job = queue.FindPendingJob(task);
    queue.ActivateJob(job);  // chosen, but its executor has not started yet
    EXPECT_TRUE(queue.ReturnActiveJob(session, task));
    FakeJobServer::Of(agent)->state = FakeAgentState::Working;
    EXPECT_EQ(job->Execute(agent, &server), -1);
    EXPECT_TRUE(server.Sent(agent).empty());
    EXPECT_EQ(job->Status(), JobStatus::Pending);
    queue.FinishExecution(job);
    ASSERT_EQ(queue.PendingQueue().Front(), job);

    // Its next run goes ahead.
    queue.ActivateJob(job);
    job->SetTimings(60000, 1000);
    // Execute doesn't return until the job has ended, so it runs on a second thread while this one
    // reports start and completion. Its result is collected before FinishExecution, which must
    // come after the run.
    auto run = std::async(std::launch::async, [&] { return job->Execute(agent, &server); });
    ASSERT_TRUE(server.WaitFor([&] { return !FakeJobServer::Of(agent)->sent.empty() &&
                                            FakeJobServer::Of(agent)->sent.back().code ==
                                                fhnr::AGENT_CMD_EXECUTETASK; }));
    job->SetStarted();
    job->Complete();
    EXPECT_EQ(run.get(), 0);
    queue.FinishExecution(job);
}

TEST_F(TaskFlowTest, StoppingASessionCancelsWaitingAndDropsRunningJobs) {
    const fhnr::Uuid waiting = Make(Where::Pending);
    const fhnr::Uuid running = Make(Where::Running);
    const fhnr::Uuid elsewhere = fhnr::Uuid::createUuid();
    // The sessions used for this task are new ids, different from the fixture's, so stopping that
    // session must leave it waiting and out of the count of 2.
    server.AddTask(fhnr::Uuid::createUuid(), elsewhere);
    queue.ExecuteTask(fhnr::Uuid::createUuid(), elsewhere, true, "NodeAgent");
    EXPECT_EQ(queue.StopSessionJobs(session), 2u);
    ASSERT_TRUE(ExecutorsDone());
    EXPECT_EQ(queue.CompletedQueue().Find(waiting)->Status(), JobStatus::Cancelled);
    EXPECT_TRUE(Nowhere(running));
    EXPECT_TRUE(queue.FindPendingJob(elsewhere));
}

}  // namespace
