// Single-instance lock: however processes of one user race to take and let go of a name, at
// most one holds it at any moment (a taker that locked a file the holder had just removed
// must not count as a holder).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "Platform/SingleInstanceLock.h"

namespace {

constexpr int kProcesses = 6;
constexpr int kRoundsEach = 1500;
constexpr int kChecksWhileHeld = 2000;

// Counters the racing processes share.
struct Shared {
    std::atomic<int> holders;     // processes holding the name right now
    std::atomic<int> overlaps;    // times a holder found another one beside it
    std::atomic<int> takes;       // times the name was taken
    std::atomic<int> failures;    // times a take failed outright (State::Failed)
};

// Takes and lets go of the name over and over.
void Race(const QString& name, Shared* shared) {
    for (int round = 0; round < kRoundsEach; ++round) {
        SingleInstanceLock lock(name);
        if (lock.Status() == SingleInstanceLock::State::Failed) shared->failures.fetch_add(1);
        if (!lock.Held()) continue;
        if (shared->holders.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
        shared->takes.fetch_add(1);
        // Held a little while, as a server holds it for its life: a second holder would
        // show up beside this one.
        for (int i = 0; i < kChecksWhileHeld; ++i)
            if (shared->holders.load() != 1) shared->overlaps.fetch_add(1);
        shared->holders.fetch_sub(1);
    }
}

TEST(SingleInstanceLockTest, RacingProcessesNeverHoldTheNameTogether) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QByteArray folder = QFile::encodeName(runtime.path());
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", folder.constData(), 1);

    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{};
    const QString name = QStringLiteral("lock-race-%1").arg(::getpid());

    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            Race(name, shared);
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared->overlaps.load(), 0) << "of " << shared->takes.load() << " takes";
    EXPECT_GT(shared->takes.load(), 0);
    EXPECT_EQ(shared->failures.load(), 0);
    QString problem;
    EXPECT_FALSE(QFile::exists(SingleInstanceLock::LockFilePath(name, &problem)))
        << "the last holder left its file behind";

    ::munmap(memory, sizeof(Shared));
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
