// FarmSubmit as a process against the real JobHubServer, with a render agent of the test's
// own (built on the connection library) that answers each snapshot with a small PNG-like file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>

#include "FarmTestSupport/TestSupport.h"
#include "fhnr/Agent.h"
#include "fhnr/Connection.h"
#include "tools/Submitter.h"

namespace {

using fhnr::Uuid;

// Renders a snapshot document into "\x89PNG" + the document's bytes; fails documents that
// contain failMarker (when set).
class PictureAgent : public fhnr::Agent {
public:
    QByteArray failMarker;
    QString GetDataType() override { return "TestRender:1.0"; }
    // Keeps the session id because ExecuteTask is given only the task's id, while its
    // notifications and resource requests need both or the session's.
    unsigned SetSessionData(const Uuid& s, const void*, std::uint32_t, const QString&) override {
        session_ = s;
        return 0;
    }
    // Reports the start, fetches the reset snapshot and reports 50% before it blocks, fails or
    // delivers, so the tests can rely on seeing "rendering 50%" in each of these cases. A failure
    // sets its error code and text before returning, and the submitter's output is expected to
    // show both.
    unsigned ExecuteTask(const Uuid& task, const void* data, std::uint32_t size, const QString&) override {
        const QByteArray document(static_cast<const char*>(data), size);
        NotifyTaskStarting(session_, task, 1);
        char* reset = nullptr;
        std::uint32_t resetSize = 0;
        if (RequestResource(session_, "fhd::resetSnapshot", &reset, &resetSize) != 0) {
            SetError(0x40000002, "Tessaril: Missing fhd::resetsnapshot resource");
            return TaskResultFailed;
        }
        // Only the resource's presence matters here; the buffer belongs to the caller, who must
        // free it.
        delete[] reset;
        NotifyTaskProgress(session_, task, 50);
        if (blockUntilCancel) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate also covers a cancel that arrives before the wait begins. cancelled_
            // is never reset, so later tasks of this agent return at once instead of blocking
            // again.
            cv_.wait(lock, [&] { return cancelled_; });
            return TaskResultCancelled;
        }
        // An empty marker would be found in every document, hence the check before the search.
        if (!failMarker.isEmpty() && document.contains(failMarker)) {
            SetError(0x40000002, "Tessaril: broken snapshot");
            return TaskResultFailed;
        }
        // Carrying the document in the picture makes the results differ by frame, so a result
        // saved under the wrong name is noticed.
        const QByteArray picture = QByteArray("\x89PNG", 4) + document;
        NotifyResultAvailable(session_, task, 0, picture.constData(), picture.size(), false);
        NotifyTaskProgress(session_, task, 100);
        return TaskResultCompleted;
    }

    // Has to run on another thread than ExecuteTask, which may be blocked waiting for it. The flag
    // is set under the mutex so that the waiting thread cannot miss the wake-up.
    unsigned CancelTask(const Uuid&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        cv_.notify_all();
        return 0;
    }
    bool blockUntilCancel = false;

private:
    Uuid session_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

class SubmitterE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        env_ = farmtest::IsolatedEnvironment(root_.path());
        ASSERT_TRUE(server_.StartLocalServer(env_, &port_)) << server_.Output().toStdString();
        agentConnection_.reset(fhnr::Connection::GetConnection("127.0.0.1", port_, nullptr, 5000));
        ASSERT_TRUE(agentConnection_);
        // RunAgent returns only after StopAgent, so it needs a thread of its own;
        // std::launch::async rules out a deferred call that would not start until the wait in
        // TearDown.
        agentRun_ = std::async(std::launch::async, [this] { return agentConnection_->RunAgent(&agent_); });
        // The agent is registered once the server lists it.
        std::unique_ptr<fhnr::Connection> probe(fhnr::Connection::GetConnection("127.0.0.1", port_, nullptr, 5000));
        struct Count : fhnr::Connection::ServerMonitor {
            std::atomic<int> agents{0};
            void AgentDetails(const QString&, fhnr::EventProperties&) override { ++agents; }
        } count;
        probe->SetServerMonitor(&count);
        // Asks again in each round, as an answer given before the registration lists no agent.
        // Without this wait a test could submit tasks while nobody offers their type, and they
        // would fail.
        ASSERT_TRUE(farmtest::WaitUntil([&] {
            probe->RequestAgentDetails();
            probe->Probe(0, 1000);
            return count.agents > 0;
        }));
        // count is destroyed before probe, so the connection must let go of it first.
        probe->SetServerMonitor(nullptr);
    }
    // The order matters: StopAgent lets RunAgent return, the wait sees its thread finish, and only
    // then may the connection it uses be destroyed. The server is ended last, through a new
    // connection.
    void TearDown() override {
        agentConnection_->StopAgent();
        agentRun_.wait();
        agentConnection_.reset();
        std::unique_ptr<fhnr::Connection> stopper(fhnr::Connection::GetConnection("127.0.0.1", port_, nullptr, 5000));
        if (stopper) stopper->TerminateServer();
        int exitCode = -1;
        EXPECT_TRUE(server_.WaitForExit(&exitCode, 30000));
    }
    // Blocks until FarmSubmit ends. Its own time-out of 120 s is shorter than the 150 s allowed to
    // the process, so a stuck run can end with its own output and exit code before it is killed.
    farmtest::RunResult Submit(const QString& output, const QString& agentType = "TestRender") {
        return farmtest::RunProgram("FarmSubmit",
                                    {"--scene", QString(FARM_SAMPLES_DIR) + "/animation", "--host", "127.0.0.1",
                                     "--port", QString::number(port_), "--agent", agentType, "--output",
                                     output, "--timeout", "120"},
                                    env_, 150000);
    }

    // Members are destroyed in reverse order: the future first, which waits for the agent's
    // thread, then the connection and agent that thread uses, then the server, and last the folder
    // they work in.
    QTemporaryDir root_;
    QProcessEnvironment env_;
    std::uint16_t port_ = 0;
    farmtest::ProgramRun server_;
    PictureAgent agent_;
    std::unique_ptr<fhnr::Connection> agentConnection_;
    std::future<int> agentRun_;
};

TEST_F(SubmitterE2E, EveryFrameIsRenderedAndItsResultSaved) {
    const QString output = root_.path() + "/out";
    const farmtest::RunResult run = Submit(output);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.standardOutput.toStdString() << run.standardError.toStdString();
    const QString text = QString::fromLocal8Bit(run.standardOutput);
    EXPECT_TRUE(text.contains("[1/12] frame0001 rendering 50%")) << text.toStdString();
    EXPECT_TRUE(text.contains("All 12 task(s) completed"));
    for (int frame = 1; frame <= 12; ++frame) {
        // Pads the number to four digits, so frame 3 gives "frame0003", the base name of both the
        // sample document and the saved result.
        const QString name = QString("frame%1").arg(frame, 4, 10, QLatin1Char('0'));
        // Every task's assignment is printed, however fast its later states follow.
        EXPECT_TRUE(text.contains(QString("[%1/12] %2 assigned to ").arg(frame).arg(name)))
            << name.toStdString() << "\n" << text.toStdString();
        QFile result(output + "/" + name + ".png");
        ASSERT_TRUE(result.open(QIODevice::ReadOnly)) << name.toStdString();
        QFile document(QString(FARM_SAMPLES_DIR) + "/animation/frames/" + name + ".xml");
        ASSERT_TRUE(document.open(QIODevice::ReadOnly));
        EXPECT_EQ(result.readAll(), QByteArray("\x89PNG", 4) + document.readAll()) << name.toStdString();
    }
}

TEST_F(SubmitterE2E, AFailedFrameGivesTheReasonAndANonZeroExit) {
    agent_.failMarker = "frame0003";
    const farmtest::RunResult run = Submit(root_.path() + "/out");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, farmsubmit::kExitTaskFailed) << run.standardOutput.toStdString();
    const QString text = QString::fromLocal8Bit(run.standardOutput);
    EXPECT_TRUE(text.contains("frame0003: failed (0x40000002: " +
                              farmsubmit::TaskErrorText(0x40000002) +
                              ") Tessaril: broken snapshot"))
        << text.toStdString();
    // Frame 4 follows the failed frame 3, so its file shows that one failure does not stop the
    // rest.
    EXPECT_TRUE(QFile::exists(root_.path() + "/out/frame0004.png"));
}

// The fixture's agent offers only TestRender, so none of the 12 tasks can run, and the output must
// name the type that was asked for.
TEST_F(SubmitterE2E, TasksForAnAgentTypeNobodyOffersFailWithTheServersReason) {
    const farmtest::RunResult run = Submit(root_.path() + "/out", "NoSuchAgent");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, farmsubmit::kExitTaskFailed) << run.standardOutput.toStdString();
    EXPECT_TRUE(run.standardOutput.contains("12 of 12 task(s) did not complete")) << run.standardOutput.toStdString();
    EXPECT_TRUE(run.standardOutput.contains("NoSuchAgent")) << run.standardOutput.toStdString();
}

TEST_F(SubmitterE2E, InterruptCancelsTheUnfinishedTasks) {
    agent_.blockUntilCancel = true;
    farmtest::ProgramRun submit;
    ASSERT_TRUE(submit.Start("FarmSubmit",
                             {QString(FARM_SAMPLES_DIR) + "/animation", "--host", "127.0.0.1", "--port",
                              QString::number(port_), "--agent", "TestRender", "--output", root_.path() + "/out"},
                             env_));
    // Waits until the agent holds a task, so that the signal meets a running task and not a
    // program still connecting or submitting.
    ASSERT_TRUE(submit.WaitForOutput("frame0001 rendering 50%", 20000)) << submit.Output().toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(submit.Pid()), SIGTERM), 0);
    int exitCode = -1;
    ASSERT_TRUE(submit.WaitForExit(&exitCode, 20000));
    EXPECT_EQ(exitCode, farmsubmit::kExitInterrupted);
    // The first frame never completes, so the count takes in the running task as well as the
    // waiting ones: 12 of 12.
    EXPECT_TRUE(submit.Output().contains("interrupted: 12 unfinished task(s) cancelled")) << submit.Output().toStdString();
}

// Runs outside the fixture because no server may be listening: the port was free a moment ago, so
// the connection is refused. The later runs end on the scene, the help text or the arguments, each
// with its own exit code.
TEST(SubmitterNoServer, ConnectionFailureAndBadSceneEndWithTheirCodes) {
    QTemporaryDir dir;
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(dir.path());
    farmtest::RunResult run = farmtest::RunProgram(
        "FarmSubmit", {QString(FARM_SAMPLES_DIR) + "/animation", "--host", "127.0.0.1", "--port",
                       QString::number(farmtest::FreePort()), "--output", dir.path() + "/out"},
        env);
    EXPECT_EQ(run.exitCode, farmsubmit::kExitNoConnection) << run.standardOutput.toStdString();
    EXPECT_TRUE(run.standardOutput.contains("unable to connect"));
    EXPECT_TRUE(run.standardOutput.contains("nothing answers there")) << run.standardOutput.toStdString();
    EXPECT_FALSE(run.standardOutput.contains("(error"));
    run = farmtest::RunProgram("FarmSubmit", {dir.path() + "/no-such-scene"}, env);
    EXPECT_EQ(run.exitCode, farmsubmit::kExitSceneOrOutput);
    run = farmtest::RunProgram("FarmSubmit", {"--help"}, env);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.standardOutput.contains("Usage: FarmSubmit"));
    // 99999 is above 65535, and the usage code shows that the arguments are judged before the
    // scene folder, which does not exist either.
    run = farmtest::RunProgram("FarmSubmit", {"--port", "99999", "scene"}, env);
    EXPECT_EQ(run.exitCode, farmsubmit::kExitUsage);
}

}  // namespace
