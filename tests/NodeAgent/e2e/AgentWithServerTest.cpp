// The node agent with the real desktop server (a separate process on 127.0.0.1) and a client
// and a console built on the connection library: a sample frame rendered by the real worker
// lands in the render bin; with the fake worker, a cancel in the middle of a task, a worker
// that crashes, a worker that goes silent, and a worker program that is missing (the task fails).
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cstdlib>
#include <atomic>
#include <future>
#include <mutex>

#include "AgentTestSupport.h"
#include "FarmTestSupport/TestSupport.h"
#include "fhnr/Client.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

using namespace testsupport;
using fhnr::EventProperties;
using fhnr::Uuid;

namespace {

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The console's view of one task: one line per event.
class TaskWatcher : public fhnr::Connection::ServerMonitor {
public:
    void Watch(const Uuid& task) {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = task;
    }
    void AgentEvent(const QString&, unsigned type, EventProperties&) override {
        if (type == fhnr::AgentConnected) Add("AgentConnected");
        if (type == fhnr::AgentDisconnected) Add("AgentDisconnected");
    }
    void TaskEvent(const Uuid& task, unsigned type, EventProperties& p) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (task != task_) return;
        }
        QString text;
        unsigned number = 0;
        switch (type) {
            case fhnr::TaskStarted: Add("Started"); break;
            case fhnr::TaskComplete: Add("Complete"); break;
            case fhnr::TaskCancelled: Add("Cancelled"); break;
            case fhnr::TaskWarning:
                p.GetUInt("WarningLevel", &number);
                Add(QString("Warning %1").arg(number));
                break;
            case fhnr::TaskFailed:
                p.GetString("ErrorMessage", &text);
                Add("Failed " + text);
                break;
            default: break;
        }
    }
    QStringList Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool WaitForLine(const QString& line, int timeoutMs = 20000) const {
        return WaitFor([&] { return Lines().contains(line); }, timeoutMs);
    }

private:
    void Add(const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_ << line;
    }
    mutable std::mutex mutex_;
    Uuid task_;
    QStringList lines_;
};

class AgentWithServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        env_ = farmtest::IsolatedEnvironment(root_.path());
        setenv("FAKE_WORKER_LOG", root_.filePath("worker.log").toLocal8Bit().constData(), 1);
        unsetenv("FAKE_WORKER_START");
        ASSERT_TRUE(server_.StartLocalServer(env_, &port_))
            << server_.Output().toStdString();
        console_.reset(Connect());
        client_.reset(Connect());
        ASSERT_TRUE(console_ && client_);
        console_->SetServerMonitor(&watcher_);
        ASSERT_EQ(console_->Probe(0, 30000), 1);
    }
    void TearDown() override {
        StopAgent();
        if (console_) console_->SetServerMonitor(nullptr);
        console_.reset();
        client_.reset();
        std::unique_ptr<fhnr::Connection> stopper(Connect());
        if (stopper) stopper->TerminateServer();
        int exitCode = -1;
        EXPECT_TRUE(server_.WaitForExit(&exitCode, 30000));
        unsetenv("FAKE_WORKER_LOG");
    }

    fhnr::Connection* Connect() {
        return fhnr::Connection::GetConnection("127.0.0.1", port_, nullptr, 5000);
    }
    void StartAgent(std::unique_ptr<TestAgent> agent) {
        agent_ = std::move(agent);
        agentConnection_.reset(Connect());
        ASSERT_TRUE(agentConnection_);
        agentRun_ = std::async(std::launch::async,
                               [this] { return agentConnection_->RunAgent(agent_.get()); });
        ASSERT_TRUE(watcher_.WaitForLine("AgentConnected"));
    }
    void StopAgent() {
        if (agentConnection_) agentConnection_->StopAgent();
        if (agentRun_.valid()) agentRun_.wait();
        agentConnection_.reset();
        if (agent_) agent_->Terminate();  // as the connection thread does after every run
    }
    // A session with the session data, and one task with its data, executed on a NodeAgent.
    fhnr::ServerTask Submit(const QByteArray& sessionData, const QByteArray& taskData,
                            const QString& frame) {
        if (!session_) {
            session_ = client_->CreateSession(fhnr::SessionName("AgentTest", "user1", "scene"));
            EXPECT_TRUE(session_ && session_->SetSessionData("fhd::session", sessionData));
        }
        fhnr::ServerTask task =
            session_->CreateTask(fhnr::TaskDescription("Snapshot", frame, "/out/" + frame + ".png"));
        watcher_.Watch(task.GetID());
        EXPECT_TRUE(task.SetTaskData("fhd::snapshot", taskData));
        EXPECT_TRUE(task.Execute(fhnr::TaskDescription("NodeAgent", frame, "/out/" + frame + ".png")));
        return task;
    }
    QString Trace() const {
        return watcher_.Lines().join(", ") + "\n" + QString::fromLocal8Bit(server_.Output());
    }

    QTemporaryDir root_;
    QProcessEnvironment env_;
    std::uint16_t port_ = 0;
    mutable farmtest::ProgramRun server_;
    TaskWatcher watcher_;
    std::unique_ptr<fhnr::Connection> console_;
    std::unique_ptr<fhnr::Connection> client_;
    std::unique_ptr<fhnr::ServerSession> session_;
    std::unique_ptr<TestAgent> agent_;
    std::unique_ptr<fhnr::Connection> agentConnection_;
    std::future<int> agentRun_;
};

}  // namespace

TEST_F(AgentWithServerTest, SampleFrameRendersIntoTheRenderBin) {
    // The worker gets a renderer data folder and a workspace of this test's own.
    QDir(root_.path()).mkpath("tesdata/sedata");
    QFile(root_.filePath("tesdata/sedata/shaders.lob")).open(QIODevice::WriteOnly);
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        setenv(variable, root_.filePath("home").toLocal8Bit().constData(), 1);
    StartAgent(std::make_unique<TestAgent>(
        "NodeRenderer", QStringList{"--root", root_.filePath("tesdata"), "--workspace",
                                    root_.filePath("workspace")}));

    const QString samples = QStringLiteral(FARM_SAMPLES_DIR) + "/animation/";
    fhnr::ServerTask task =
        Submit(ReadFile(samples + "session.xml"), ReadFile(samples + "frames/frame0001.xml"),
               "frame0001");
    ASSERT_TRUE(session_->SetResourceData("fhd::resetSnapshot", ReadFile(samples + "reset.xml")));
    for (const QString& name : QDir(samples + "textures").entryList(QDir::Files))
        ASSERT_TRUE(session_->SetResourceData(name, ReadFile(samples + "textures/" + name)));

    ASSERT_TRUE(watcher_.WaitForLine("Complete", 60000)) << Trace().toStdString();
    QByteArray picture;
    ASSERT_EQ(task.FetchResult(0, &picture, 10000), 0);
    EXPECT_EQ(QImage::fromData(picture).size(), QSize(640, 360));

    // The server copied the result into its render bin (in the server's home folder).
    QString binned;
    EXPECT_TRUE(WaitFor([&] {
        QDirIterator it(root_.filePath("home"), {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains("/RenderBin/")) binned = path;
        }
        return !binned.isEmpty();
    }));
    EXPECT_EQ(QImage(binned).size(), QSize(640, 360)) << binned.toStdString();
}

// The cancel is reported (not as a failure), and the worker is killed: the server must still
// tell the agent after the cancel has woken the job's executor, which lets go of its agent.
TEST_F(AgentWithServerTest, CancelInTheMiddleOfATaskIsReportedAndKillsTheWorker) {
    StartAgent(std::make_unique<TestAgent>());
    Submit("sess", "started 1", "hold");
    ASSERT_TRUE(watcher_.WaitForLine("Started")) << Trace().toStdString();
    ASSERT_GT(agent_->WorkerPid(), 0);
    ASSERT_TRUE(session_->CancelTask(agent_->CurrentTaskID()));
    ASSERT_TRUE(watcher_.WaitForLine("Cancelled")) << Trace().toStdString();
    EXPECT_FALSE(watcher_.Lines().join(",").contains("Failed"));
    EXPECT_TRUE(WaitFor([&] { return agent_->WorkerPid() == 0; }));
}

TEST_F(AgentWithServerTest, CrashedWorkerFailsItsTaskAndTheNextTaskGetsANewOne) {
    StartAgent(std::make_unique<TestAgent>());
    Submit("sess", "started 1;crash", "crash");
    ASSERT_TRUE(watcher_.WaitForLine("Failed Connection to render process lost"))
        << Trace().toStdString();
    Submit("sess", "started 1;progress 50;complete", "after");
    ASSERT_TRUE(watcher_.WaitForLine("Complete")) << Trace().toStdString();
}

TEST_F(AgentWithServerTest, SilentWorkerRaisesWarningsAtTheConsole) {
    auto agent = std::make_unique<TestAgent>();
    agent->SetWatchdogInterval(100);
    StartAgent(std::move(agent));
    Submit("sess", "started 1;sleepms 600;progress 50;complete", "silent");
    ASSERT_TRUE(watcher_.WaitForLine("Complete")) << Trace().toStdString();
    ASSERT_TRUE(watcher_.WaitForLine("Warning 0")) << Trace().toStdString();
    const QStringList lines = watcher_.Lines();
    EXPECT_LT(lines.indexOf("Warning 1"), lines.indexOf("Warning 2")) << Trace().toStdString();
    EXPECT_GE(lines.indexOf("Warning 1"), 0) << Trace().toStdString();
}

TEST_F(AgentWithServerTest, AWorkerThatCannotStartFailsTheTaskOnceWithItsReason) {
    // Measured before: the task went back to the same agent and came straight back, about a
    // thousand worker starts in 25 s, and it never failed.
    RecordingListener listener;
    auto agent = std::make_unique<TestAgent>("NoSuchWorker");
    agent->SetTaskListener(&listener);
    TestAgent* started = agent.get();
    StartAgent(std::move(agent));
    Submit("sess", "started 1;complete", "missing");
    ASSERT_TRUE(watcher_.WaitForLine("Failed Failure trying to start NodeRenderer process - missing exe/dll files",
                                     10000))
        << Trace().toStdString();
    // The agent stays connected and waits before its next start; nothing keeps the task going.
    EXPECT_TRUE(WaitFor([&] { return started->StartBackOffRemainingMs() == 0; }, 10000));
    EXPECT_LE(started->WorkerStartCount(), 2) << "one start for the session, at most one for the task";
    const QString seen = watcher_.Lines().join(",");
    EXPECT_FALSE(seen.contains("AgentDisconnected")) << seen.toStdString();
    EXPECT_FALSE(seen.contains("Started")) << seen.toStdString();
    EXPECT_EQ(listener.Count("failed 5 "), 1);
    agent_->SetTaskListener(nullptr);
}
