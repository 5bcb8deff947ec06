// NetworkAgent against the fake worker: starting the worker and each way it can fail, the
// worker link's checks, the commands relayed to the worker, task outcomes, cancel and
// terminate, and the result codes of every operation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdlib>
#include <future>

#include "AgentTestSupport.h"
#include "NodeAgent/WorkerToken.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

using namespace fhnr;
using namespace testsupport;

namespace {

// Returned by StartWorker, Initialise, SetSessionData and SetResourceData when there is no worker
// to use. The reason has to be read from GetErrorCode. ExecuteTask differs: it gives 1 for a
// failed start.
constexpr unsigned kNoWorker = 0x80000001;
const QString kLaunchFailed = "Agent was unable to launch NodeRenderer process";
// The last field is what Owner() must return once the session is set.
const QString kSessionInfo = "Tessaril|Scene A|user1";
// The third field, "Frame 1", is what Description() and the "created" event must show.
const QString kTaskInfo = "Tessaril|description:Tessaril|Frame 1|x";

// Gives a test its own folder, worker log and session id, and steers the fake worker through
// environment variables that the started process inherits. The environment belongs to the whole
// process, so two of these tests cannot run side by side in one process.
class NetworkAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running with a log path that does not
        // exist.
        ASSERT_TRUE(dir_.isValid());
        setenv("FAKE_WORKER_LOG", LogPath().toLocal8Bit().constData(), 1);
        // Without a mode the fake worker connects and registers, which is what tests that don't
        // call WorkerStart rely on.
        unsetenv("FAKE_WORKER_START");
    }
    void TearDown() override {
        unsetenv("FAKE_WORKER_LOG");
        unsetenv("FAKE_WORKER_START");
    }
    // Affects workers started after the call. A running worker keeps the environment it was
    // started with, so a test has to kill it before a new mode can show.
    void WorkerStart(const char* mode) { setenv("FAKE_WORKER_START", mode, 1); }
    QString LogPath() const { return dir_.filePath("worker.log"); }
    QString WaitForLine(const QString& prefix) { return testsupport::WaitForLine(LogPath(), prefix); }
    // Counts what the log holds at this moment without waiting, so callers first wait for a line
    // or poll this count.
    int CountLines(const QString& prefix) {
        int n = 0;
        for (const QString& line : ReadLines(LogPath())) n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // The pids of every worker started so far, from the fake worker's log.
    QList<pid_t> WorkerPids() {
        QList<pid_t> pids;
        // Skips the four characters of "PID ", so "PID 4711" gives 4711.
        for (const QString& line : ReadLines(LogPath()))
            if (line.startsWith("PID ")) pids << line.mid(4).toInt();
        return pids;
    }
    // Signal 0 delivers nothing and just looks the process up. A child that has exited but was not
    // waited for is still found, so ESRCH also proves that the agent reaped its worker.
    static bool ProcessGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

    // The length 8 covers "sessdata" without its terminating zero.
    unsigned SetSession(TestAgent& agent, const Uuid& session) {
        return agent.SetSessionData(session, "sessdata", 8, kSessionInfo);
    }
    // Blocks until the task has ended, so tests that act on a running task call it through
    // std::async. The script is sent as the task's data, and its steps, separated by semicolons,
    // tell the fake worker what to do.
    unsigned Execute(TestAgent& agent, const Uuid& task, const QByteArray& script) {
        return agent.ExecuteTask(task, script.constData(), static_cast<std::uint32_t>(script.size()),
                                 kTaskInfo);
    }

    // Outlives the agents, which are locals of the test bodies, so the folder is removed after
    // they are gone.
    QTemporaryDir dir_;
    Uuid session_ = Uuid::createUuid();
};

}  // namespace

TEST_F(NetworkAgentTest, WorkerStartFailuresGiveTheirErrors) {
    struct Case {
        const char* name;
        const char* worker;
        const char* start;
        unsigned error;
    };
    // Exit codes -1, -2 and -3 have errors of their own, 1 to 3, and 7 stands for the rest, which
    // share error 4. A worker that stays alive but does not connect or register counts as a failed
    // connection, error 3.
    const Case cases[] = {
        {"program missing", "NoSuchWorker", "", 5},
        {"incompatible version", "NodeAgentFakeWorker", "exit:-1", 1},
        {"renderer data missing", "NodeAgentFakeWorker", "exit:-2", 2},
        {"connection failed", "NodeAgentFakeWorker", "exit:-3", 3},
        {"other exit code", "NodeAgentFakeWorker", "exit:7", 4},
        {"never connects", "NodeAgentFakeWorker", "silent", 3},
        {"never registers", "NodeAgentFakeWorker", "unregistered", 3},
        {"refused version", "NodeAgentFakeWorker", "version", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the log afresh, so WorkerPids() below returns this case's workers and none from
        // the case before.
        QFile::remove(LogPath());
        WorkerStart(c.start);
        // Declared before the agent and so destroyed after it: the agent holds a pointer to the
        // listener.
        RecordingListener listener;
        TestAgent agent(c.worker);
        agent.SetTaskListener(&listener);
        // Must be set before the start. It bounds the wait for the workers that stay alive without
        // registering.
        agent.SetRegistrationTimeout(500);
        EXPECT_EQ(agent.StartWorker(), kNoWorker);
        EXPECT_EQ(agent.GetErrorCode(), c.error);
        EXPECT_EQ(agent.GetErrorMessage(), kLaunchFailed);
        EXPECT_EQ(agent.WorkerPid(), 0);
        EXPECT_EQ(listener.Events(), QStringList{QString("startfailed %1").arg(c.error)})
            << "each failed start is reported once";
        // The agent is new in this round, so its pause is still the first one and has not doubled.
        EXPECT_EQ(listener.LastRetryMs(), NetworkAgent::kFirstStartBackOffMs);
        for (pid_t pid : WorkerPids()) EXPECT_TRUE(ProcessGone(pid)) << "worker " << pid;
    }
}

TEST_F(NetworkAgentTest, RegisteredWorkerRunsLoweredAndKeepsItsLinkPort) {
    TestAgent agent;
    ASSERT_EQ(agent.StartWorker(), 0u);
    const pid_t first = agent.WorkerPid();
    const unsigned short port = agent.WorkerLinkPort();
    ASSERT_GT(first, 0);
    EXPECT_GT(port, 0);
    // The worker runs 10 nice levels below the agent, capped at 19, the weakest level on Linux: a
    // test at level 0 expects 10, one at level 12 expects 19.
    EXPECT_EQ(getpriority(PRIO_PROCESS, first), std::min(getpriority(PRIO_PROCESS, 0) + 10, 19));
    EXPECT_EQ(agent.Initialise(), 0u);
    EXPECT_EQ(agent.WorkerPid(), first) << "an existing worker is reused";

    agent.KillWorker();
    EXPECT_EQ(agent.WorkerPid(), 0);
    EXPECT_TRUE(ProcessGone(first));
    ASSERT_EQ(agent.StartWorker(), 0u);
    EXPECT_NE(agent.WorkerPid(), first);
    EXPECT_EQ(agent.WorkerLinkPort(), port);
}

TEST_F(NetworkAgentTest, OnlyTheStartedWorkerMayConnect) {
    TestAgent agent;
    ASSERT_EQ(agent.StartWorker(), 0u);
    // A well-formed connect with a missing or wrong token is answered with a refusal before the
    // link closes. For a packet that is no valid connect, the test asks for nothing but the close.
    struct Case {
        const char* name;
        Packet first;
        bool expectRefusal;
    };
    const Case cases[] = {
        {"no token", MakePacket(CLIENT_CONNECT, Uuid(), Uuid(), 0, EncodeText("Imposter")), true},
        {"wrong token",
         MakePacket(CLIENT_CONNECT, Uuid(), Uuid(), 0,
                    EncodeText(WorkerConnectName("Imposter", NewWorkerToken()))),
         true},
        {"report before connect", MakePacket(AGENT_REGISTER, Uuid(), Uuid(), 0, EncodeText("x:1")),
         false},
        {"malformed connect text", MakePacket(CLIENT_CONNECT, Uuid(), Uuid(), 0, QByteArray("abc")),
         false},
    };
    // The real worker is already registered, so these clients also show that a taken link cannot
    // be claimed by a second peer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(agent.WorkerLinkPort());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.first));
        Packet reply;
        if (c.expectRefusal) {
            ASSERT_TRUE(client.Receive(&reply));
            EXPECT_EQ(reply.header.messageID, static_cast<std::uint32_t>(CLIENT_CONNECT_REFUSED));
        }
        EXPECT_TRUE(client.WaitForClose());
    }
    // The real worker's link is untouched by the imposters.
    EXPECT_EQ(SetSession(agent, session_), 0u);
    EXPECT_FALSE(WaitForLine("SESSION ").isEmpty());
}

TEST_F(NetworkAgentTest, CommandsReachTheWorker) {
    TestAgent agent;
    ASSERT_EQ(SetSession(agent, session_), 0u) << "the first session starts the worker";
    EXPECT_EQ(WaitForLine("SESSION "), QString("SESSION %1 %2 %3 sessdata")
                                           .arg(session_.toString(), Uuid().toString(), kSessionInfo));
    EXPECT_EQ(agent.Owner(), QString("user1"));

    // Sent before the matching resource on purpose: packets keep their order, so once the second
    // one is logged, a wrongly sent first one would be in the log too and the count below would be
    // 2.
    EXPECT_EQ(agent.SetResourceData(Uuid::createUuid(), "other.png", "x", 1), 9u);
    EXPECT_EQ(agent.SetResourceData(session_, "tex.png", "pixels", 6), 0u);
    EXPECT_EQ(WaitForLine("RESOURCE "),
              QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 tex.png pixels").arg(session_.toString()));
    EXPECT_EQ(CountLines("RESOURCE "), 1) << "the wrong session's resource was not sent";

    const Uuid task = Uuid::createUuid();
    EXPECT_EQ(Execute(agent, task, "complete"), 0u);
    EXPECT_EQ(WaitForLine("TASK "),
              QString("TASK %1 %2 %3").arg(session_.toString(), task.toString(), kTaskInfo));
    EXPECT_EQ(agent.Description(), QString("Frame 1"));

    // Giving the session up kills the worker; the next session starts a new one.
    const pid_t worker = agent.WorkerPid();
    // A null session id gives the session up, so no data is needed with it.
    EXPECT_EQ(agent.SetSessionData(Uuid(), nullptr, 0, QString()), 0u);
    EXPECT_EQ(agent.WorkerPid(), 0);
    EXPECT_TRUE(ProcessGone(worker));
    EXPECT_EQ(agent.Owner(), QString());
    EXPECT_EQ(SetSession(agent, session_), 0u);
    EXPECT_NE(agent.WorkerPid(), 0);
}

TEST_F(NetworkAgentTest, ResultCodesWithoutAWorker) {
    RecordingListener listener;
    TestAgent missing("NoSuchWorker");
    missing.SetTaskListener(&listener);
    // No session has been set yet, and the result is still the missing worker's code, not the 9
    // for a wrong session.
    EXPECT_EQ(missing.SetResourceData(Uuid(), "tex.png", "x", 1), kNoWorker);
    EXPECT_EQ(SetSession(missing, session_), kNoWorker);
    // The task fails with the error of the start made for its session, without a second try.
    EXPECT_EQ(Execute(missing, Uuid::createUuid(), "complete"), 1u);
    EXPECT_EQ(missing.GetErrorCode(), 5u);
    EXPECT_EQ(missing.GetErrorMessage(),
              QString("Failure trying to start NodeRenderer process - missing exe/dll files"));
    EXPECT_EQ(missing.WorkerStartCount(), 1);
    EXPECT_EQ(missing.CancelTask(Uuid::createUuid()), 9u);
    EXPECT_EQ(missing.CancelTask(Uuid()), 0u) << "a null id cancels, also with no task";
    EXPECT_EQ(missing.Initialise(), kNoWorker);
    // The refused session and resource calls return their code without a "failed" event. The one
    // task accounts for the single event.
    EXPECT_EQ(listener.Count("failed 5 Failure trying to start NodeRenderer process"), 1);
}

// A worker that exits before registering fails the task it was started for; later starts
// wait a pause that doubles while they keep failing and that a registered worker resets.
TEST_F(NetworkAgentTest, FailingStartsFailTheirTasksAndBackOff) {
    WorkerStart("exit:-2");
    RecordingListener listener;
    TestAgent agent;
    agent.SetTaskListener(&listener);
    // First pause 200 ms, longest 700 ms: the pauses run 200, 400, 700, 700, because the doubled
    // 800 is cut to the limit.
    agent.SetStartBackOff(200, 700);
    const QString noRoot = "Failure trying to start NodeRenderer process - unable to locate 'tesdata' root directory";

    EXPECT_EQ(SetSession(agent, session_), kNoWorker);
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "complete"), 1u);
    EXPECT_EQ(agent.GetErrorCode(), 2u);
    EXPECT_EQ(agent.GetErrorMessage(), noRoot);
    EXPECT_EQ(agent.WorkerStartCount(), 1) << "the task reports the session's failed start";

    struct Step {
        int waitAtLeastMs;
    } steps[] = {{200}, {400}, {700}, {700}};
    // A round finds the agent in its pause, lets a task wait the pause out and start a worker, and
    // checks the next pause. In the 400 round the task takes at least 360 ms after the tolerance,
    // its start fails, and the next pause is min(800, 700) = 700.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.waitAtLeastMs);
        // Session data that comes during the pause does not start a worker.
        EXPECT_EQ(SetSession(agent, session_), kNoWorker);
        const int starts = agent.WorkerStartCount();
        EXPECT_GT(agent.StartBackOffRemainingMs(), 0);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(Execute(agent, Uuid::createUuid(), "complete"), 1u);
        EXPECT_GE(clock.elapsed(), step.waitAtLeastMs * 9 / 10);  // timer granularity
        EXPECT_EQ(agent.WorkerStartCount(), starts + 1);
        EXPECT_EQ(agent.GetErrorMessage(), noRoot);
        EXPECT_EQ(listener.LastRetryMs(), std::min(2 * step.waitAtLeastMs, 700));
    }
    // One start came from the first session and four from the tasks in the loop, so both sides are
    // 5. The task count below is also 5, since the first task failed without a start of its own.
    EXPECT_EQ(listener.Count("startfailed 2"), agent.WorkerStartCount()) << "one report per start";
    EXPECT_EQ(listener.Count("failed 2 " + noRoot), 5) << "each task failed once";

    // A worker that registers ends the back-off: the next failure waits the first pause again.
    unsetenv("FAKE_WORKER_START");
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "complete"), 0u);
    EXPECT_TRUE(listener.WaitForEvent("startrecovered"));
    // A running worker would be reused by StartWorker, and the failing mode set next would have no
    // effect.
    agent.KillWorker();
    WorkerStart("exit:-2");
    EXPECT_EQ(agent.StartWorker(), kNoWorker);
    EXPECT_EQ(listener.LastRetryMs(), 200);
}

TEST_F(NetworkAgentTest, CancelAndTerminateEndTheWaitForTheNextStart) {
    WorkerStart("exit:-2");
    TestAgent agent;
    // Far longer than the 10 seconds allowed below, so a task that ends in time was woken and did
    // not simply wait the pause out.
    agent.SetStartBackOff(60000, 60000);
    ASSERT_EQ(agent.StartWorker(), kNoWorker);
    // This task uses up the error of the start above and returns at once. The tasks in the loop
    // find no such error left and really wait.
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "complete"), 1u) << "fails with that start's error";
    // Both rounds use the same agent, so the cancel must leave it able to take another task and
    // wait again.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "terminate");
        const Uuid task = Uuid::createUuid();
        auto run = std::async(std::launch::async, [&] { return Execute(agent, task, "complete"); });
        // Until the task is the current one, a cancel with its id would give 9 and leave it
        // waiting.
        ASSERT_TRUE(WaitFor([&] { return agent.CurrentTaskID() == task; }));
        EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        if (cancel)
            agent.CancelTask(task);
        else
            agent.Terminate();
        // If this fails, leaving the test still blocks until the task ends, because the future of
        // std::async waits in its destructor.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(run.get(), cancel ? 3u : 2u);
        EXPECT_EQ(agent.WorkerStartCount(), 1) << "no start while the pause lasts";
    }
}

TEST_F(NetworkAgentTest, SendFailureOnTheLinkGivesFive) {
    WorkerStart("deaf");
    TestAgent agent;
    agent.SetLinkQueueLimit(1 << 20);
    ASSERT_EQ(SetSession(agent, session_), 0u);
    // The worker reads nothing: what the socket buffers cannot hold exceeds the queue limit.
    const QByteArray big(64 << 20, 'r');
    EXPECT_EQ(agent.SetResourceData(session_, "big.bin", big.constData(), big.size()), 5u);
    EXPECT_EQ(agent.WorkerPid(), 0) << "a broken link kills the worker";
}

TEST_F(NetworkAgentTest, TaskOutcomes) {
    struct Case {
        const char* name;
        QByteArray script;
        unsigned result;
        unsigned errorCode;
        QString errorMessage;
        QStringList events;  // in this order, among others
    };
    // The second error of a task must neither replace the first nor be reported. Progress is cut
    // to whole percent, 99.9 to 99. A crash and an unreadable report end alike, as a lost
    // connection with error 1.
    const Case cases[] = {
        {"completed", "started 2;progress 99.9;result 0 abc;complete", 0, 0, "",
         {"created Frame 1 user1 ", "active", "progress 99", "complete"}},
        {"worker error, reported once", "started 1;error 42 Disk full;error 43 Again", 1, 42,
         "Disk full", {"active", "failed 42 Disk full"}},
        {"worker crash", "started 1;crash", 1, 1, "Connection to render process lost",
         {"active", "failed 1 Connection to render process lost"}},
        {"malformed report", "started 1;malformed", 1, 1, "Connection to render process lost",
         {"failed 1 Connection to render process lost"}},
        {"unhandled report ignored", "warning;status;complete", 0, 0, "", {"complete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener;
        TestAgent agent;
        agent.SetTaskListener(&listener);
        ASSERT_EQ(SetSession(agent, session_), 0u);
        EXPECT_EQ(Execute(agent, Uuid::createUuid(), c.script), c.result);
        if (c.result == 1) {
            EXPECT_EQ(agent.GetErrorCode(), c.errorCode);
            EXPECT_EQ(agent.GetErrorMessage(), c.errorMessage);
        }
        const QStringList events = listener.Events();
        // Looks for each event after the place of the one before, so other events may lie between
        // but the order must hold. A missing event gives -1, which is not greater than the last
        // place and fails the check.
        qsizetype at = -1;
        for (const QString& e : c.events) {
            const qsizetype found = events.indexOf(e, at + 1);
            EXPECT_GT(found, at) << e.toStdString() << " in " << events.join(", ").toStdString();
            at = found;
        }
        // The filter matches parts of a text, so a "startfailed" would count here as well.
        EXPECT_LE(events.filter("failed").size(), 1);
        EXPECT_TRUE(agent.CurrentTaskID().isNull());
    }
}

TEST_F(NetworkAgentTest, CrashedWorkerIsReplacedForTheNextTask) {
    TestAgent agent;
    ASSERT_EQ(SetSession(agent, session_), 0u);
    const pid_t first = agent.WorkerPid();
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "started 1;crash"), 1u);
    // The task can return before the agent has finished clearing the worker away, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return agent.WorkerPid() == 0; }));
    EXPECT_TRUE(ProcessGone(first));
    // The session is not set again: the task alone must bring up a new worker.
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "started 1;complete"), 0u);
    EXPECT_NE(agent.WorkerPid(), first);
}

TEST_F(NetworkAgentTest, CancelAndTerminateEndARunningTask) {
    struct Case {
        const char* name;
        std::function<unsigned(TestAgent&, const Uuid&)> end;
        unsigned endResult;
        unsigned taskResult;
    };
    const Case cases[] = {
        {"cancel by id", [](TestAgent& a, const Uuid& t) { return a.CancelTask(t); }, 0, 3},
        {"cancel current", [](TestAgent& a, const Uuid&) { return a.CancelTask(Uuid()); }, 0, 3},
        {"terminate", [](TestAgent& a, const Uuid&) { return a.Terminate(); }, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener;
        TestAgent agent;
        agent.SetTaskListener(&listener);
        ASSERT_EQ(SetSession(agent, session_), 0u);
        const pid_t worker = agent.WorkerPid();
        const Uuid task = Uuid::createUuid();
        // The script has no "complete", so the task goes on until it is ended from outside.
        auto running = std::async(std::launch::async, [&] { return Execute(agent, task, "started 1"); });
        ASSERT_TRUE(listener.WaitForEvent("active"));
        // Comes before the real end, to show that a foreign id leaves the running task alone.
        EXPECT_EQ(agent.CancelTask(Uuid::createUuid()), 9u) << "another task's id";
        EXPECT_EQ(c.end(agent, task), c.endResult);
        EXPECT_EQ(running.get(), c.taskResult);
        EXPECT_TRUE(listener.Events().contains("cancelled"));
        // Ending the task kills the worker and breaks its link, which must not be reported as a
        // failure on top of the cancel.
        EXPECT_FALSE(listener.Events().contains("failed 1 Connection to render process lost"));
        EXPECT_EQ(agent.WorkerPid(), 0);
        EXPECT_TRUE(ProcessGone(worker));
    }
}

TEST_F(NetworkAgentTest, ResourceTheServerCannotSupplyArrivesEmpty) {
    TestAgent agent;  // not served by a connection: every resource request fails
    ASSERT_EQ(SetSession(agent, session_), 0u);
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "request tex.png;complete"), 0u);
    // The expected line ends with the space after the name: the resource is delivered with no
    // data, and the task can still complete.
    EXPECT_EQ(WaitForLine("RESOURCE "),
              QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 tex.png ").arg(session_.toString()));
}

TEST_F(NetworkAgentTest, SilentWorkerRaisesWarningLevels) {
    RecordingListener listener;
    TestAgent agent;
    agent.SetTaskListener(&listener);
    // The worker's 600 ms of silence spans several of these 100 ms intervals, so the level has
    // time to climb before the progress report resets it.
    agent.SetWatchdogInterval(100);
    ASSERT_EQ(SetSession(agent, session_), 0u);
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "started 1;sleepms 600;progress 50;complete"), 0u);
    // The task has ended: the watchdog is stopped and every warning is recorded.
    const QStringList events = listener.Events();
    std::vector<unsigned> levels;
    for (const QString& event : events)
        if (event.startsWith("warning ")) levels.push_back(event.mid(8).toUInt());
    EXPECT_TRUE(EndsWithRisingRunAndReset(levels, 2)) << events.join(", ").toStdString();
    EXPECT_TRUE(events.contains("progress 50"));
}

TEST_F(NetworkAgentTest, PeerStalledMidPacketNeitherBlocksTheLinkNorStays) {
    TestAgent agent;
    // Set before the worker starts and the link is opened. The remaining header bytes are not
    // sent, so this timeout is what closes the staller's connection below.
    agent.SetLinkStallTimeout(200);
    ASSERT_EQ(agent.StartWorker(), 0u);
    RawClient staller(agent.WorkerLinkPort());
    ASSERT_TRUE(staller.Connected());
    const QByteArray hello =
        MakePacket(CLIENT_CONNECT, Uuid(), Uuid(), 0, EncodeText("Staller")).ToBytes();
    ASSERT_TRUE(staller.SendBytes(hello.left(20)));
    // The worker's link keeps working while the staller hangs in the middle of a header.
    EXPECT_EQ(SetSession(agent, session_), 0u);
    EXPECT_FALSE(WaitForLine("SESSION ").isEmpty());
    EXPECT_TRUE(staller.WaitForClose());
}

TEST_F(NetworkAgentTest, PacketsFromSeveralThreadsArriveWholeAndInOrder) {
    TestAgent agent;
    ASSERT_EQ(SetSession(agent, session_), 0u);
    // Large enough that the socket cannot take a packet at once, so output is queued and
    // drained by the link's thread while other threads keep sending.
    constexpr int kSenders = 4;
    // 8 MiB for each sender, 32 MiB together.
    constexpr int kSize = 8 << 20;
    std::vector<QByteArray> payloads;
    // Filled completely before the first thread starts, because the threads read these buffers by
    // reference. A different letter per sender makes mixed packets show up in the digest.
    for (int i = 0; i < kSenders; ++i) payloads.emplace_back(kSize, static_cast<char>('a' + i));
    std::vector<std::future<unsigned>> sends;
    for (int i = 0; i < kSenders; ++i) {
        // The index is captured by value, since the loop changes it while the threads run.
        sends.push_back(std::async(std::launch::async, [&, i] {
            return agent.SetResourceData(session_, QString("res%1").arg(i), payloads[i].constData(),
                                         kSize);
        }));
    }
    for (auto& s : sends) EXPECT_EQ(s.get(), 0u);
    // A result of 0 means the packet was accepted for sending. The worker may still be reading, so
    // the log is polled, with 30 seconds for the whole amount.
    ASSERT_TRUE(WaitFor([&] { return CountLines("RESOURCE ") == kSenders; }, 30000));
    for (int i = 0; i < kSenders; ++i) {
        // For payloads this large the log holds size and MD5 digest instead of the data, so one
        // byte from another packet would change the line.
        const QString digest = QCryptographicHash::hash(payloads[i], QCryptographicHash::Md5).toHex();
        EXPECT_TRUE(ReadLines(LogPath()).contains(
            QString("RESOURCE AGENT_CMD_SETRESOURCEDATA %1 res%2 <%3 bytes %4>")
                .arg(session_.toString())
                .arg(i)
                .arg(kSize)
                .arg(digest)))
            << "resource " << i;
    }
    // The link still works after the queue drained.
    EXPECT_EQ(Execute(agent, Uuid::createUuid(), "complete"), 0u);
}
