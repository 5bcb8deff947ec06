// Starting and ending worker processes: exact arguments without a shell, the environment,
// the working folder, no inherited descriptors, exit codes, priority, death with the agent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <cerrno>

#include "NodeAgent/WorkerProcess.h"
#include "TestSupport.h"

using namespace fhnr;
using testsupport::WaitFor;

namespace {

// FAKE_WORKER_START tells the fake worker how to behave, and its log tells the test what the
// worker saw. launcher_ is declared after dir_ and so is destroyed first, while the folder its
// workers use still exists.
class WorkerProcessTest : public ::testing::Test {
protected:
    QString FakeWorker() const { return testsupport::ProgramsFolder() + "/NodeAgentFakeWorker"; }
    QString LogPath() const { return dir_.filePath("worker.log"); }
    QStringList Env(const QString& start) const {
        return {"FAKE_WORKER_START=" + start, "FAKE_WORKER_LOG=" + LogPath()};
    }
    // Peeking leaves the ended process unreaped, so its pid can't pass to another process and
    // callers must still call KillAndReap. On a timeout the result is empty, which equals no exit
    // code.
    std::optional<int> WaitForExit(pid_t pid) {
        std::optional<int> code;
        WaitFor([&] { return (code = PeekExitCode(pid)).has_value(); });
        return code;
    }

    QTemporaryDir dir_;
    ProcessLauncher launcher_;
};

}  // namespace

TEST_F(WorkerProcessTest, ArgumentsEnvironmentAndFolderArriveExactly) {
    // Created without SOCK_CLOEXEC, so exec alone would leave it open in the child; the FDS line
    // below shows that it was not passed on.
    const int inheritable = socket(AF_INET, SOCK_STREAM, 0);  // must not reach the child
    ASSERT_GE(inheritable, 0);
    // A shell would split, expand or run parts of these; without one they arrive unchanged.
    const QStringList args{"--root", "/a b;$(touch x)", "\"quoted\"", "*"};
    int error = -1;
    const pid_t pid = launcher_.Launch(FakeWorker(), args, Env("args") << "JOBHUB_WORKER_TOKEN=tk",
                                       dir_.path(), &error);
    ASSERT_GT(pid, 0) << strerror(error);
    EXPECT_EQ(WaitForExit(pid), 0);
    KillAndReap(pid);
    close(inheritable);

    // The unit separator joins the arguments, so one that contains spaces can't be mistaken for
    // two.
    EXPECT_EQ(testsupport::WaitForLine(LogPath(), "ARGS "), "ARGS " + args.join(QChar(0x1f)));
    // The temporary folder may be reached through a symbolic link, so its resolved path is
    // compared.
    EXPECT_EQ(testsupport::WaitForLine(LogPath(), "CWD "), "CWD " + QDir(dir_.path()).canonicalPath());
    EXPECT_EQ(testsupport::WaitForLine(LogPath(), "TOKEN "), QString("TOKEN tk"));
    EXPECT_EQ(testsupport::WaitForLine(LogPath(), "FDS "), QString("FDS 0"));
}

// An exit status keeps only the low eight bits: -1 leaves the process as 255 and must read back as
// -1, while 7 stays 7.
TEST_F(WorkerProcessTest, ExitCodesReadAsSignedBytes) {
    for (int code : {0, -1, -2, -3, 7}) {
        int error = 0;
        const pid_t pid = launcher_.Launch(FakeWorker(), {}, Env(QString("exit:%1").arg(code)),
                                           dir_.path(), &error);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitForExit(pid), code);
        // Checked before reaping: a process that has ended but still holds its pid must not count
        // as running.
        EXPECT_FALSE(ProcessRunning(pid));
        KillAndReap(pid);
        errno = 0;
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped exactly once";
    }
}

// A failed start must come back to the caller as -1 with the system's error number, not as a child
// that exits at once. A folder is no executable file, even though its permissions may include the
// execute bit.
TEST_F(WorkerProcessTest, MissingProgramIsReportedNotStarted) {
    int error = 0;
    EXPECT_EQ(launcher_.Launch(dir_.filePath("NoSuchWorker"), {}, {}, dir_.path(), &error), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(IsExecutableFile(dir_.filePath("NoSuchWorker")));
    EXPECT_FALSE(IsExecutableFile(dir_.path()));
    EXPECT_TRUE(IsExecutableFile(FakeWorker()));
}

TEST_F(WorkerProcessTest, KilledAndLoweredWhileRunning) {
    int error = 0;
    const pid_t pid = launcher_.Launch(FakeWorker(), {}, Env("silent"), dir_.path(), &error);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessRunning(pid));
    ASSERT_TRUE(LowerPriority(pid));
    // The expected nice value is the test's own plus 10, capped at the system's maximum of 19:
    // from 0 it becomes 10, from 12 it stays at 19.
    EXPECT_EQ(getpriority(PRIO_PROCESS, pid),
              std::min(getpriority(PRIO_PROCESS, 0) + 10, 19));
    KillAndReap(pid);
    EXPECT_FALSE(ProcessRunning(pid));
}

// The inner scope ends the launcher's life while its silent worker is still running, and the pid
// is kept outside to see what became of it.
TEST_F(WorkerProcessTest, ChildrenDieWithTheirLauncher) {
    pid_t pid = -1;
    {
        ProcessLauncher launcher;
        int error = 0;
        pid = launcher.Launch(FakeWorker(), {}, Env("silent"), dir_.path(), &error);
        ASSERT_GT(pid, 0);
        // A caller thread that ends does not take the child with it: only the launcher does.
        std::thread([&] {
            int e = 0;
            const pid_t other = launcher.Launch(FakeWorker(), {}, Env("exit:0"), dir_.path(), &e);
            EXPECT_EQ(WaitForExit(other), 0);
            KillAndReap(other);
        }).join();
        EXPECT_TRUE(ProcessRunning(pid));
    }
    // Death by a signal reads as 128 plus its number, here 128 + 9 = 137. That lies outside the
    // signed byte range of ordinary exit codes, so the two can't be confused.
    EXPECT_EQ(WaitForExit(pid), 128 + SIGKILL);
    KillAndReap(pid);
}
