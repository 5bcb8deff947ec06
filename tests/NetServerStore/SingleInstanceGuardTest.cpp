/*
 * Checks that a SingleInstanceGuard refuses a second holder within one process and across forked
 * processes, but not across users, and which folder SingleInstanceLock picks for its lock file. A
 * GuardName comes first in these tests, because it sets the environment that guards and forked
 * holders then read. GuardHolder forks a child that reports over one pipe whether it got the guard
 * and then waits on a second one, so a test can go on as soon as the constructor returns. Checks
 * that depend on a second user need root and are skipped or relaxed without it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "FarmTestSupport/OtherUser.h"
#include "NetServer/SingleInstanceGuard.h"
#include "Platform/SingleInstanceLock.h"

namespace {

// Gives each test its own guard name and its own private runtime folder, so parallel test
// runs never meet.
class GuardName {
public:
    // The pid separates test processes and the counter separates objects within one, so process
    // 4711 would use farm-guard-test-4711-0, then farm-guard-test-4711-1. The folder is set to
    // 0700 because a runtime folder open to others is passed over.
    GuardName() {
        static std::atomic<int> counter{0};
        name_ = QByteArray("farm-guard-test-") + QByteArray::number(::getpid()) + "-" +
                QByteArray::number(counter++);
        ::setenv("JOBHUB_GUARD_NAME", name_.constData(), 1);
        ::chmod(QFile::encodeName(runtime_.path()).constData(), 0700);
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()).constData(), 1);
    }
    // Clears the variables instead of restoring earlier values, so two GuardName objects must not
    // overlap: the first to go would take the other's settings away.
    ~GuardName() {
        ::unsetenv("JOBHUB_GUARD_NAME");
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    const QByteArray& Name() const { return name_; }
    QString RuntimeFolder() const { return runtime_.path(); }

private:
    QByteArray name_;
    // Removed with this object. Tests declare the GuardName before their guards, so the guards are
    // destroyed while the folder still exists.
    QTemporaryDir runtime_;
};

// How a guard holder runs: as this user, or switched to another user first (with its own
// environment for the guard's folders).
struct HolderUser {
    // The defaults are the caller's own ids, which makes the child skip the user switch and leave
    // both folder fields unused.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    QByteArray runtimeFolder;  // XDG_RUNTIME_DIR for the holder; empty: as inherited
    QByteArray stateFolder;    // XDG_STATE_HOME for the holder; empty: as inherited
};

// A child process that holds a guard until told to go (a byte on its pipe, or a signal).
class GuardHolder {
public:
    explicit GuardHolder(const HolderUser& user = HolderUser()) {
        int ready[2];
        int go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Stays 'x' when the user switch fails. The parent counts both 'x' and 'n' as not
            // held.
            char state = 'x';
            if (user.uid == ::geteuid() || BecomeUser(user)) {
                // The child leaves through _exit or a signal, so this guard's destructor does not
                // run. What frees the name is the end of the process, which is what the tests want
                // to see.
                SingleInstanceGuard guard;
                state = guard.Error() == 0 ? 'y' : 'n';  // held by this holder
                (void)!::write(ready[1], &state, 1);
                char c;
                (void)!::read(go[0], &c, 1);  // returns on a byte or when the parent goes
                ::_exit(0);
            }
            (void)!::write(ready[1], &state, 1);
            ::_exit(1);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char state = 0;
        // Blocks until the child has reported. The parent closed its own write end above, so a
        // child that dies early gives end of file, and held_ becomes false instead of the read
        // hanging.
        held_ = ::read(ready[0], &state, 1) == 1 && state == 'y';
        ::close(ready[0]);
    }
    ~GuardHolder() {
        if (go_ >= 0) ::close(go_);
        // A pid of -1 must not reach kill, which would then signal every process it may. A reaped
        // pid must not either, since the system can give it to another process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Reap();
        }
    }
    bool Held() const { return held_; }
    void Exit() {
        (void)!::write(go_, "x", 1);
        // Waiting here means the child is gone when the call returns, so a test can try the guard
        // at once without sleeping or retrying.
        Reap();
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        Reap();
    }

private:
    // Runs in the forked child, so these settings do not touch the test's own environment.
    static bool BecomeUser(const HolderUser& user) {
        if (!user.runtimeFolder.isEmpty())
            ::setenv("XDG_RUNTIME_DIR", user.runtimeFolder.constData(), 1);
        if (!user.stateFolder.isEmpty())
            ::setenv("XDG_STATE_HOME", user.stateFolder.constData(), 1);
        return farmtest::BecomeUser(user.uid, user.gid);
    }
    void Reap() {
        int status = 0;
        // A signal can interrupt the wait, which is then repeated; other failures end the loop.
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
        // The refused guard is destroyed before the first is asked again: its coming and going
        // must not change the first one's answer.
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
    // The child's write end closes on exec, and the parent closes its copy after the fork. With
    // either left open, the read below would not see end of file while sleep runs.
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

    // Released only after exec, because until then the child still shares every descriptor of this
    // process. A lock descriptor that survived exec would keep the name taken while sleep runs.
    holder.reset();
    SingleInstanceGuard next;
    EXPECT_FALSE(next.IsAnotherInstanceRunning());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(SingleInstanceGuardTest, DefaultNameIsTheServersGuid) {
    // Spelled out in full because the other tests replace the name through JOBHUB_GUARD_NAME and
    // would not notice a change to it.
    EXPECT_STREQ(SingleInstanceGuard::kGuardName, "Global\\{559441A8-3402-43ee-8531-0137532772C3}");
}

TEST(SingleInstanceGuardTest, AnotherUserHoldingTheNameDoesNotStopThisUsersServer) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
    GuardName name;
    QTemporaryDir othersRuntime;
    const QByteArray othersFolder = QFile::encodeName(othersRuntime.path());
    ASSERT_EQ(::chown(othersFolder.constData(), farmtest::kOtherUid, farmtest::kOtherGid), 0);
    ASSERT_EQ(::chmod(othersFolder.constData(), 0700), 0);
    // Folders of this user, closed to the other one.
    const QByteArray ours = QFile::encodeName(name.RuntimeFolder());
    const struct {
        const char* what;
        HolderUser user;
        bool othersGuardHeld;
    } holders[] = {
        {"with a runtime folder of its own",
         {farmtest::kOtherUid, farmtest::kOtherGid, othersFolder, QByteArray()},
         true},
        {"pointing at this user's folders",
         {farmtest::kOtherUid, farmtest::kOtherGid, ours, ours},
         false},
    };
    for (const auto& row : holders) {
        SCOPED_TRACE(row.what);
        // How another user squatted on the server's name before it became a lock file.
        const int squatter =
            farmtest::AbstractListenerOf(farmtest::kOtherUid, farmtest::kOtherGid, name.Name());
        ASSERT_GE(squatter, 0);
        // Started before this user's guard, so the guard is tried while the other user's holder
        // and listener are both in place.
        GuardHolder other(row.user);
        EXPECT_EQ(other.Held(), row.othersGuardHeld);

        SingleInstanceGuard guard;
        EXPECT_FALSE(guard.IsAnotherInstanceRunning()) << "error " << guard.Error();
        // For this user the name is still one: a second server of it is refused.
        SingleInstanceGuard second;
        EXPECT_TRUE(second.IsAnotherInstanceRunning());
        ::close(squatter);
    }
}

TEST(SingleInstanceGuardTest, TheLockFolderIsThisUsersOwnAndClosedToOthers) {
    GuardName name;
    QTemporaryDir root;
    const QString state = root.filePath(QStringLiteral("state"));
    ::setenv("XDG_STATE_HOME", QFile::encodeName(state).constData(), 1);
    const QString open = root.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0755);
    const QString others = root.filePath(QStringLiteral("others"));
    ASSERT_TRUE(QDir().mkpath(others));
    ::chmod(QFile::encodeName(others).constData(), 0700);
    // Only root can give a folder away. Otherwise "others" stays this user's own 0700 folder and
    // is a valid choice, hence !asRoot in the table.
    const bool asRoot = farmtest::RunningAsRoot();
    if (asRoot) ::chown(QFile::encodeName(others).constData(), farmtest::kOtherUid, 0);

    const struct {
        const char* what;
        QString runtime;
        bool used;
    } table[] = {
        {"private runtime folder", name.RuntimeFolder(), true},
        {"runtime folder open to others", open, false},
        {"another user's runtime folder", others, !asRoot},
        {"missing runtime folder", root.filePath(QStringLiteral("missing")), false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(row.runtime).constData(), 1);
        QString problem;
        // The name holds a slash and a backslash, which would otherwise act as path separators.
        // Both become underscores, so the file name starts with a_b_c; only the start is compared,
        // as more may follow.
        const QString path = SingleInstanceLock::LockFilePath(QStringLiteral("a/b\\c"), &problem);
        ASSERT_FALSE(path.isEmpty()) << problem.toStdString();
        // The added slash keeps a sibling that merely begins with the same text, such as "open2"
        // beside "open", from matching.
        EXPECT_EQ(path.startsWith(row.runtime + QLatin1Char('/')), row.used) << path.toStdString();
        EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QLatin1String("a_b_c")))
            << path.toStdString();
        if (row.used) continue;
        // Not there: /run/user/<uid> when the system made one, else the state folder.
        const QString folder = QFileInfo(path).absolutePath();
        // Masks out the owner's bits and expects nothing left: 0700 passes, while 0750 would leave
        // ReadGroup and ExeGroup.
        EXPECT_EQ(QFileInfo(folder).permissions() &
                      (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                       QFile::WriteOther | QFile::ExeOther),
                  QFileDevice::Permissions());
        if (folder.startsWith(state)) {
            EXPECT_TRUE(path.contains(QLatin1Char('@')));
        }
    }
    ::unsetenv("XDG_STATE_HOME");
}
