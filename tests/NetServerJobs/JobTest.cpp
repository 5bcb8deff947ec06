/*
 * Tests a Job first alone and then through a whole run on a fake agent. The first half calls its
 * status methods directly and compares the final status with the calls a RecordingMonitor
 * received. The JobExecute half runs Execute on a second thread, waits until the expected packet
 * has been sent, and then plays the agent by calling SetStarted, Complete or another ending on the
 * same job. Execute returns once the job leaves Active or the start wait runs out, so a test ends
 * the job before collecting the result.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FakeJobServer.h"
#include "NetServer/Job.h"
#include "TestWait.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

using Names = std::vector<std::string>;

TEST(JobStatusName, NamesTheSixStatusesAndNothingElse) {
    EXPECT_EQ(JobStatusName(JobStatus::Pending), "Pending");
    EXPECT_EQ(JobStatusName(JobStatus::Paused), "Paused");
    EXPECT_EQ(JobStatusName(JobStatus::Active), "Active");
    EXPECT_EQ(JobStatusName(JobStatus::Completed), "Completed");
    EXPECT_EQ(JobStatusName(JobStatus::Cancelled), "Cancelled");
    EXPECT_EQ(JobStatusName(JobStatus::Failed), "Failed");
    // Dropped is a real enumerator without a name of its own, while 42 lies outside the listed
    // statuses; both give the same fallback text.
    EXPECT_EQ(JobStatusName(JobStatus::Dropped), "<unknown>");
    EXPECT_EQ(JobStatusName(static_cast<JobStatus>(42)), "<unknown>");
}

// CancelledStatus and Cancel both lead to Cancelled, but only Cancel, which goes through
// SetCancelled, is reported to the monitor.
enum class Op { Pending, Paused, Active, Dropped, CancelledStatus, Complete, Cancel, Fail };

void Apply(Job& job, Op op) {
    switch (op) {
    case Op::Pending: job.SetStatus(JobStatus::Pending); break;
    case Op::Paused: job.SetStatus(JobStatus::Paused); break;
    case Op::Active: job.SetStatus(JobStatus::Active); break;
    case Op::Dropped: job.SetStatus(JobStatus::Dropped); break;
    case Op::CancelledStatus: job.SetStatus(JobStatus::Cancelled); break;
    case Op::Complete: job.Complete(); break;
    case Op::Cancel: job.SetCancelled(); break;
    case Op::Fail: job.SetFailed(9, "broken"); break;
    }
}

// One row: the operations applied in order, the status they must leave, and the exact monitor
// calls expected. An empty list means that nothing may be reported.
struct TransitionCase {
    const char* name;
    std::vector<Op> ops;
    JobStatus final;
    Names reports;
};

TEST(Job, TerminalStatusIsSetOnceAndEachOutcomeReportedOnce) {
    const TransitionCase cases[] = {
        {"waiting moves", {Op::Paused, Op::Pending, Op::Active, Op::Pending}, JobStatus::Pending, {}},
        {"complete wins over later failure", {Op::Active, Op::Complete, Op::Fail},
         JobStatus::Completed, {"complete"}},
        {"failure wins over later outcomes", {Op::Fail, Op::Complete, Op::Cancel},
         JobStatus::Failed, {"failed"}},
        {"dropped ignores reports", {Op::Active, Op::Dropped, Op::Fail, Op::Complete},
         JobStatus::Dropped, {}},
        {"cancelled status reported once by the agent's cancel",
         {Op::CancelledStatus, Op::Cancel, Op::Cancel}, JobStatus::Cancelled, {"cancelled"}},
        {"terminal status is not left", {Op::CancelledStatus, Op::Pending, Op::Active},
         JobStatus::Cancelled, {}},
        {"cancel then return", {Op::Cancel, Op::Pending}, JobStatus::Cancelled, {"cancelled"}},
    };
    // Each row gets its own monitor and job, so reports cannot leak between rows. In the row
    // CancelledStatus, Cancel, Cancel, the first step sets the status silently, the second makes
    // the single "cancelled" report and the third adds nothing.
    for (const TransitionCase& c : cases) {
        RecordingMonitor monitor;
        Job job(fhnr::Uuid::createUuid(), fhnr::Uuid::createUuid(), &monitor, "NodeAgent");
        for (Op op : c.ops) Apply(job, op);
        EXPECT_EQ(job.Status(), c.final) << c.name;
        EXPECT_EQ(monitor.Names(), c.reports) << c.name;
    }
}

TEST(Job, FailureKeepsFirstCodeAndMessage) {
    RecordingMonitor monitor;
    Job job(fhnr::Uuid(), fhnr::Uuid::createUuid(), &monitor);
    job.SetFailed(7, "disk full");
    // Code 0 and an empty text would wipe the stored failure if later calls were allowed to
    // overwrite it.
    job.SetFailed(0, "");
    job.SetFailed(3, "other");
    EXPECT_EQ(job.ErrorCode(), 7);
    EXPECT_EQ(job.ErrorMessage(), "disk full");
    EXPECT_EQ(monitor.Names(), Names{"failed"});
}

TEST(Job, WithoutListenerStatusStillChanges) {
    Job job(fhnr::Uuid(), fhnr::Uuid::createUuid(), nullptr);
    job.Complete();
    EXPECT_EQ(job.Status(), JobStatus::Completed);
    EXPECT_TRUE(job.Options().isEmpty());
}

TEST(Job, ResultsReachTheListenerOnlyWhileTheJobRuns) {
    RecordingMonitor monitor;
    Job job(fhnr::Uuid(), fhnr::Uuid::createUuid(), &monitor);
    job.SetStatus(JobStatus::Active);
    job.AddResult(0, QByteArray("picture"));
    job.Complete();
    // The job is already Completed here, so this second result must not appear among the monitor's
    // calls.
    job.AddResult(1, QByteArray("late"));
    EXPECT_EQ(monitor.Names(), (Names{"result", "complete"}));
}

TEST(Job, AResultThatCannotBeStoredFailsTheTaskInsteadOfBeingAnnounced) {
    RecordingMonitor monitor;
    // Makes the monitor refuse the result. AddResult then returns false and fails the job itself,
    // so neither "result" nor "complete" is ever recorded.
    monitor.failResults = true;
    Job job(fhnr::Uuid(), fhnr::Uuid::createUuid(), &monitor);
    job.SetStatus(JobStatus::Active);
    EXPECT_FALSE(job.AddResult(0, QByteArray("picture")));
    job.Complete();  // the agent's later completion changes nothing
    EXPECT_EQ(job.Status(), JobStatus::Failed);
    EXPECT_EQ(job.ErrorCode(), Job::kResultNotStoredCode);
    EXPECT_TRUE(job.ErrorMessage().contains(QStringLiteral("No space left on device")))
        << job.ErrorMessage().toStdString();
    EXPECT_EQ(monitor.Names(), (Names{"failed", "failure"}));
}

// Pairs a stored status with the status and reports that Restore must produce. Finished outcomes
// are reported again, whereas Active and Paused come back as Pending without a report.
struct RestoreCase {
    TaskDetails::Status status;
    JobStatus final;
    Names reports;
};

TEST(Job, RestoreRecreatesFinishedJob) {
    const RestoreCase cases[] = {
        {TaskDetails::Completed, JobStatus::Completed, {"complete"}},
        {TaskDetails::Failed, JobStatus::Failed, {"failed"}},
        {TaskDetails::Cancelled, JobStatus::Cancelled, {"cancelled"}},
        {TaskDetails::Active, JobStatus::Pending, {}},
        {TaskDetails::Paused, JobStatus::Pending, {}},
    };
    for (const RestoreCase& c : cases) {
        RecordingMonitor monitor;
        TaskDetails details;
        details.taskID = fhnr::Uuid::createUuid();
        details.sessionID = fhnr::Uuid::createUuid();
        details.description = "NodeAgent|x";
        details.renderTime = 4321;
        details.startTime = "01/02/26 10:11:12";
        details.errorCode = -1;
        details.errorMessage = "bad scene";
        details.agent = "node (1.2.3.4:5)";
        details.status = c.status;
        // The job starts with default ids, so the ids checked below can only have come from
        // Restore.
        Job job(fhnr::Uuid(), fhnr::Uuid(), &monitor);
        job.Restore(details);
        EXPECT_EQ(job.Status(), c.final);
        EXPECT_EQ(monitor.Names(), c.reports);
        EXPECT_EQ(job.m_taskID, details.taskID);
        EXPECT_EQ(job.m_sessionID, details.sessionID);
        EXPECT_EQ(job.Options(), "NodeAgent|x");
        EXPECT_EQ(job.RenderTime(), 4321);
        EXPECT_EQ(job.StartTime(), details.startTime);
        EXPECT_EQ(job.AgentName(), details.agent);
        // The code is restored whatever the status, even for a completed task.
        EXPECT_EQ(job.ErrorCode(), -1);
        if (c.status == TaskDetails::Completed) {
            EXPECT_EQ(monitor.Calls().at(0).value, 4321u) << "restored render time reported";
        }
    }
}

// --- Execute ------------------------------------------------------------------------------

class JobExecute : public ::testing::Test {
protected:
    // Registers the session and task with the server before building the job that refers to them.
    // One test also calls this again by hand to get a new job and agent for each of its cases.
    void SetUp() override {
        session = fhnr::Uuid::createUuid();
        task = fhnr::Uuid::createUuid();
        server.AddTask(session, task);
        agent = server.AddAgent("node (127.0.0.1:4000)", "NodeAgent");
        job.reset(new Job(session, task, &server.monitor, "NodeAgent|more"));
    }
    // Execute blocks until the job ends, so it needs a thread of its own while the test acts as
    // the agent. The future's destructor waits for that thread, so a test that stops early still
    // waits for Execute to return.
    std::future<int> Run(int startWaitMs = 60000) {
        job->SetTimings(startWaitMs, 1000);
        return std::async(std::launch::async, [this] { return job->Execute(agent, &server); });
    }
    // Waits until the agent has been sent a packet with this code. Tests call it before ending a
    // job, so that the ending falls into the run and not before it.
    bool Sent(std::uint32_t code) {
        return server.WaitFor([&] {
            for (const SentPacket& p : FakeJobServer::Of(agent)->sent)
                if (p.code == code) return true;
            return false;
        });
    }
    // The 30 seconds are half the default start wait, so a run that ends only because that wait
    // expired is reported as a failure. The get() call still blocks until Execute has returned.
    static int Result(std::future<int>& result) {
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return result.get();
    }

    // Members are destroyed in reverse order, so the job goes before the server whose monitor it
    // points to.
    FakeJobServer server;
    fhnr::Uuid session, task;
    ClientServicePtr agent;
    std::unique_ptr<Job> job;
};

TEST_F(JobExecute, JobCancelledBeforeItsRunSendsNothing) {
    job->SetCancelled();
    // Set by hand so that the check below proves Execute frees the agent even when it has nothing
    // to send.
    FakeJobServer::Of(agent)->state = FakeAgentState::Working;
    EXPECT_EQ(job->Execute(agent, &server), 0);
    EXPECT_TRUE(server.Sent(agent).empty());
    EXPECT_EQ(FakeJobServer::Of(agent)->state, FakeAgentState::Available);
    EXPECT_EQ(job->Status(), JobStatus::Cancelled);
}

TEST_F(JobExecute, NewAgentGetsSessionThenTaskAndHolderOnlyTask) {
    auto result = Run();
    ASSERT_TRUE(Sent(fhnr::AGENT_CMD_EXECUTETASK));
    EXPECT_EQ(job->Status(), JobStatus::Active);
    const std::vector<SentPacket> sent = server.Sent(agent);
    // The order matters: the session data must reach the agent before the task that belongs to it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, fhnr::AGENT_CMD_SETSESSIONDATA);
    QString text;
    QByteArray data;
    ASSERT_TRUE(fhnr::DecodeCounted(sent[0].payload, &text, &data));
    EXPECT_EQ(text, "TesScene|scene");
    EXPECT_EQ(data, "session-data");
    ASSERT_TRUE(fhnr::DecodeCounted(sent[1].payload, &text, &data));
    EXPECT_EQ(text, "snapshot|description:frame of scene");
    EXPECT_EQ(data, "task-data");
    EXPECT_EQ(sent[1].task, task);

    const std::vector<SentPacket> broadcasts = server.Broadcasts();
    ASSERT_FALSE(broadcasts.empty());
    EXPECT_EQ(broadcasts[0].code, fhnr::STATUS_TASK_ASSIGNED);
    EXPECT_EQ(broadcasts[0].mask, 3u);
    ASSERT_TRUE(fhnr::DecodeText(broadcasts[0].payload, &text));
    EXPECT_TRUE(text.startsWith("node (127.0.0.1:4000)|")) << text.toStdString();
    EXPECT_EQ(job->AgentName(), "node (127.0.0.1:4000)");
    EXPECT_EQ(job->AgentConnection(), agent.get());

    // Execute is still waiting on the other thread. SetStarted ends the start wait and Complete
    // ends the run, which then returns 0 and lets go of the agent.
    job->SetStarted();
    job->Complete();
    EXPECT_EQ(Result(result), 0);
    EXPECT_EQ(server.monitor.Names(), Names{"complete"});
    EXPECT_EQ(job->AgentConnection(), nullptr);
    EXPECT_EQ(FakeJobServer::Of(agent)->activeJob, nullptr);

    // The same agent now holds the session: the next run sends only the task.
    server.ClearRecords();
    // Declared before its future, so the future's destructor joins the thread before this job is
    // destroyed. The records were cleared first because Sent would otherwise find the packet of
    // the first run and return at once.
    Job second(session, fhnr::Uuid::createUuid(), &server.monitor, "NodeAgent");
    second.SetTimings(60000, 1000);
    auto secondResult =
        std::async(std::launch::async, [&] { return second.Execute(agent, &server); });
    ASSERT_TRUE(Sent(fhnr::AGENT_CMD_EXECUTETASK));
    EXPECT_EQ(server.SentCodes(agent), std::vector<std::uint32_t>{fhnr::AGENT_CMD_EXECUTETASK});
    second.SetFailed(4, "worker crashed");
    EXPECT_EQ(Result(secondResult), -1);
}

TEST_F(JobExecute, AgentThatNeverStartsGetsCancelAndJobIsPendingAgain) {
    // Nobody calls SetStarted, so the 50 ms start wait expires. The job goes back to Pending
    // instead of Failed, and the last packet tells the agent to cancel.
    auto result = Run(50);
    EXPECT_EQ(Result(result), -1);
    EXPECT_EQ(job->Status(), JobStatus::Pending);
    EXPECT_EQ(server.SentCodes(agent).back(), fhnr::AGENT_CMD_CANCELTASK);
    EXPECT_EQ(server.releases, 1);
    EXPECT_EQ(FakeJobServer::Of(agent)->state, FakeAgentState::Available);
    EXPECT_EQ(job->AgentConnection(), nullptr);
}

// One way to end a run: the call that ends it, whether the agent reported a start before, and the
// status and return value expected. Completed and Cancelled return 0; Failed, Dropped and a return
// to Pending give -1.
struct EndCase {
    const char* name;
    std::function<void(Job&)> end;
    bool startedFirst;
    JobStatus final;
    int result;
};

TEST_F(JobExecute, WaitsEndAsSoonAsTheJobLeavesActive) {
    // The start wait is one minute: each case must end long before it.
    const EndCase cases[] = {
        {"cancel during start wait", [](Job& j) { j.SetStatus(JobStatus::Cancelled); }, false,
         JobStatus::Cancelled, 0},
        {"drop during start wait", [](Job& j) { j.SetStatus(JobStatus::Dropped); }, false,
         JobStatus::Dropped, -1},
        {"error during start wait", [](Job& j) { j.SetFailed(2, "no worker"); }, false,
         JobStatus::Failed, -1},
        {"returned while running", [](Job& j) { j.SetStatus(JobStatus::Pending); }, true,
         JobStatus::Pending, -1},
        {"cancelled by agent while running", [](Job& j) { j.SetCancelled(); }, true,
         JobStatus::Cancelled, 0},
        {"completed while running", [](Job& j) { j.Complete(); }, true, JobStatus::Completed, 0},
    };
    for (const EndCase& c : cases) {
        // Replaces the job and agent of the previous case. The old job may be deleted at this
        // point because Result has already collected its run.
        SetUp();
        auto result = Run();
        ASSERT_TRUE(Sent(fhnr::AGENT_CMD_EXECUTETASK)) << c.name;
        // Chooses which of the two waits the ending must interrupt: the one for the start or the
        // one for the outcome.
        if (c.startedFirst) job->SetStarted();
        c.end(*job);
        EXPECT_EQ(Result(result), c.result) << c.name;
        EXPECT_EQ(job->Status(), c.final) << c.name;
        EXPECT_EQ(FakeJobServer::Of(agent)->state, FakeAgentState::Available) << c.name;
    }
}

TEST_F(JobExecute, FailedSendFailsTheJob) {
    FakeJobServer::Of(agent)->failSends = true;
    // Called directly without a second thread, since the failed send ends the run before any
    // waiting begins.
    EXPECT_EQ(job->Execute(agent, &server), -1);
    EXPECT_EQ(job->Status(), JobStatus::Failed);
    EXPECT_EQ(job->AgentConnection(), nullptr);
    EXPECT_EQ(FakeJobServer::Of(agent)->state, FakeAgentState::Available);
}

TEST_F(JobExecute, AgentWithoutServerFailsTheJob) {
    FakeJobServer::Of(agent)->hasServer = false;
    EXPECT_EQ(job->Execute(agent, &server), -1);
    EXPECT_EQ(job->Status(), JobStatus::Failed);
    EXPECT_TRUE(server.Sent(agent).empty());
}

TEST_F(JobExecute, CompletionReportsTheMeasuredRenderTime) {
    auto result = Run();
    ASSERT_TRUE(Sent(fhnr::AGENT_CMD_EXECUTETASK));
    job->SetStarted();
    job->Complete();
    EXPECT_EQ(Result(result), 0);
    ASSERT_EQ(server.monitor.Calls().size(), 1u);
    // The measured time varies from run to run, so the reported value is compared with the job's
    // own figure and not with a constant.
    EXPECT_EQ(static_cast<int>(server.monitor.Calls()[0].value), job->RenderTime());
}

}  // namespace
