#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "NetServer/SingleInstanceGuard.h"

namespace {

// Gives each test its own guard name so parallel test runs never meet.
class GuardName {
public:
    GuardName() {
        static std::atomic<int> counter{0};
        name_ = QByteArray("farm-guard-test-") + QByteArray::number(::getpid()) + "-" +
                QByteArray::number(counter++);
        ::setenv("JOBHUB_GUARD_NAME", name_.constData(), 1);
    }
    ~GuardName() { ::unsetenv("JOBHUB_GUARD_NAME"); }

private:
    QByteArray name_;
};

// A child process that holds a guard until told to go (a byte on its pipe, or a signal).
class GuardHolder {
public:
    GuardHolder() {
        int ready[2];
        int go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            SingleInstanceGuard guard;
            const char state = guard.IsAnotherInstanceRunning() ? 'n' : 'y';
            (void)!::write(ready[1], &state, 1);
            char c;
            (void)!::read(go[0], &c, 1);  // returns on a byte or when the parent goes
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char state = 0;
        held_ = ::read(ready[0], &state, 1) == 1 && state == 'y';
        ::close(ready[0]);
    }
    ~GuardHolder() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    bool Held() const { return held_; }
    void Exit() {
        (void)!::write(go_, "x", 1);
        Reap();
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        Reap();
    }

private:
    void Reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
    bool reaped_ = false;
};

}  // namespace

TEST(SingleInstanceGuardTest, SecondGuardInOneProcessSeesTheFirst) {
    GuardName name;
    SingleInstanceGuard first;
    EXPECT_FALSE(first.IsAnotherInstanceRunning());
    EXPECT_EQ(first.Error(), 0u);
    {
        SingleInstanceGuard second;
        EXPECT_TRUE(second.IsAnotherInstanceRunning());
        EXPECT_EQ(second.Error(), SingleInstanceGuard::kErrorAlreadyExists);
    }
    EXPECT_FALSE(first.IsAnotherInstanceRunning());
}

TEST(SingleInstanceGuardTest, HeldByAnotherProcessUntilItEndsAnyWay) {
    enum class End { Exits, Killed };
    for (End end : {End::Exits, End::Killed}) {
        SCOPED_TRACE(end == End::Exits ? "exits" : "killed");
        GuardName name;
        GuardHolder holder;
        ASSERT_TRUE(holder.Held());
        {
            SingleInstanceGuard guard;
            EXPECT_TRUE(guard.IsAnotherInstanceRunning());
        }
        if (end == End::Exits)
            holder.Exit();
        else
            holder.Kill();
        SingleInstanceGuard after;
        EXPECT_FALSE(after.IsAnotherInstanceRunning());
    }
}

TEST(SingleInstanceGuardTest, ProgramsStartedByTheHolderDoNotKeepTheGuard) {
    GuardName name;
    auto holder = std::make_unique<SingleInstanceGuard>();
    ASSERT_FALSE(holder->IsAnotherInstanceRunning());

    // Start a long-running program; the close-on-exec pipe tells us when exec has happened.
    int execDone[2];
    ASSERT_EQ(::pipe2(execDone, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(execDone[1]);
    char c;
    EXPECT_EQ(::read(execDone[0], &c, 1), 0);  // EOF: exec replaced the child
    ::close(execDone[0]);

    holder.reset();
    SingleInstanceGuard next;
    EXPECT_FALSE(next.IsAnotherInstanceRunning());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(SingleInstanceGuardTest, DefaultNameIsTheServersGuid) {
    EXPECT_STREQ(SingleInstanceGuard::kGuardName, "Global\\{559441A8-3402-43ee-8531-0137532772C3}");
}
