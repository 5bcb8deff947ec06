// Process probe over a fake /proc tree (exact names, zombies, unreadable entries) and over the
// real one (this test program is found by its own name).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Platform/ProcessProbe.h"

using namespace platform;

namespace {

struct FakeProcess {
    pid_t pid;
    const char* exe;      // symbolic link target, or nullptr for an unreadable link
    const char* cmdline;  // argv joined by NULs (written as given, up to the first "|")
    char state;
};

void AddProcess(const QString& root, const FakeProcess& p) {
    const QString dir = root + QLatin1Char('/') + QString::number(p.pid);
    ASSERT_TRUE(QDir().mkpath(dir));
    if (p.exe) {
        ASSERT_TRUE(QFile::link(QString::fromLatin1(p.exe), dir + QStringLiteral("/exe")));
    }
    QFile stat(dir + QStringLiteral("/stat"));
    ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
    stat.write(QByteArray::number(p.pid) + " (odd) name) " + p.state + " 1 1 1\n");
    QFile cmdline(dir + QStringLiteral("/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::WriteOnly));
    cmdline.write(QByteArray(p.cmdline).replace('|', '\0'));
}

TEST(ProcessProbeTest, FindsLiveProcessesByExactExecutableBaseName) {
    QTemporaryDir dir;
    const QString root = dir.path();
    const FakeProcess processes[] = {
        {101, "/opt/farm/bin/JobHubServer", "JobHubServer|--port|6000", 'S'},
        {102, "/opt/farm/bin/JobHubServer (deleted)", "", 'R'},
        {103, "/opt/farm/bin/JobHubServer", "", 'Z'},
        {104, "/opt/farm/bin/jobhubserver", "", 'S'},
        {105, "/opt/farm/bin/JobHubServerX", "", 'S'},
        {106, nullptr, "/usr/local/bin/JobHubService|", 'S'},
        {107, nullptr, "", 'S'},
    };
    for (const FakeProcess& p : processes) AddProcess(root, p);
    QDir().mkpath(root + QStringLiteral("/self"));
    QDir().mkpath(root + QStringLiteral("/sys"));

    QList<pid_t> servers = FindProcesses(QStringLiteral("JobHubServer"), root);
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ(servers, (QList<pid_t>{101, 102})) << "zombies and other names are skipped";
    EXPECT_TRUE(IsProcessRunning(QStringLiteral("JobHubService"), root)) << "argv[0] fallback";
    EXPECT_FALSE(IsProcessRunning(QStringLiteral("JobHubAdmin"), root));
    EXPECT_FALSE(IsProcessRunning(QString(), root));
    EXPECT_FALSE(IsProcessAlive(103, root));
    EXPECT_FALSE(IsProcessAlive(999, root));
    EXPECT_EQ(ProcessExecutablePath(102, root), QStringLiteral("/opt/farm/bin/JobHubServer"));
    EXPECT_EQ(ProcessExecutableName(107, root), QString());
}

void WriteStatusUid(const QString& root, pid_t pid, uid_t uid) {
    QFile status(root + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/status"));
    ASSERT_TRUE(status.open(QIODevice::WriteOnly));
    status.write("Name:\tJobHubServer\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" +
                 QByteArray::number(uid) + "\t" + QByteArray::number(uid) + "\t" +
                 QByteArray::number(uid) + "\t" + QByteArray::number(uid) + "\nGid:\t0\t0\t0\t0\n");
}

// On a shared machine another user's server is not ours: it neither counts as running nor is
// found, whether the owner comes from the status file or (without one) the process folder.
TEST(ProcessProbeTest, CountsOnlyTheCurrentUsersProcesses) {
    QTemporaryDir dir;
    const QString root = dir.path();
    const uid_t me = ::getuid();
    const uid_t someoneElse = me + 1;
    AddProcess(root, {201, "/opt/farm/bin/JobHubServer", "", 'S'});
    WriteStatusUid(root, 201, someoneElse);
    AddProcess(root, {202, "/opt/farm/bin/JobHubService", "", 'S'});
    WriteStatusUid(root, 202, someoneElse);
    EXPECT_FALSE(IsProcessRunning(QStringLiteral("JobHubServer"), root));
    EXPECT_TRUE(FindProcesses(QStringLiteral("JobHubService"), root).isEmpty());

    AddProcess(root, {203, "/opt/farm/bin/JobHubServer", "", 'S'});
    WriteStatusUid(root, 203, me);
    AddProcess(root, {204, "/opt/farm/bin/JobHubServer", "", 'S'});  // no status: folder owner
    QList<pid_t> mine = FindProcesses(QStringLiteral("JobHubServer"), root);
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (QList<pid_t>{203, 204}));
    uid_t owner = 0;
    ASSERT_TRUE(ProcessOwner(201, &owner, root));
    EXPECT_EQ(owner, someoneElse);
    EXPECT_FALSE(ProcessOwner(999, &owner, root));
}

// The command line as the process was started with it: an empty argument stays, the NUL
// that ends the last argument adds none, and a process without one reads as unknown.
TEST(ProcessProbeTest, ReadsTheCommandLineAProcessWasStartedWith) {
    QTemporaryDir dir;
    const QString root = dir.path();
    const struct {
        FakeProcess process;
        bool known;
        QStringList arguments;
    } cases[] = {
        {{301, "/opt/farm/bin/JobHubServer", "/opt/farm/bin/JobHubServer|--local|--port|6000|",
          'S'},
         true,
         {"/opt/farm/bin/JobHubServer", "--local", "--port", "6000"}},
        {{302, "/opt/farm/bin/JobHubServer", "JobHubServer|--log||--local|", 'S'},
         true,
         {"JobHubServer", "--log", "", "--local"}},
        {{303, "/opt/farm/bin/JobHubServer", "JobHubServer|--log|/tmp/r\xc3\xa9sum\xc3\xa9 1.log",
          'S'},
         true,
         {"JobHubServer", "--log", QString::fromUtf8("/tmp/r\xc3\xa9sum\xc3\xa9 1.log")}},
        {{304, "/opt/farm/bin/JobHubServer", "", 'Z'}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.process.pid);
        AddProcess(root, c.process);
        QStringList arguments{QStringLiteral("left over")};
        EXPECT_EQ(ProcessCommandLine(c.process.pid, &arguments, root), c.known);
        if (c.known) EXPECT_EQ(arguments, c.arguments);
    }
    QStringList arguments;
    EXPECT_FALSE(ProcessCommandLine(999, &arguments, root)) << "gone";
    ASSERT_TRUE(ProcessCommandLine(::getpid(), &arguments));
    EXPECT_EQ(QFileInfo(arguments.value(0)).fileName(),
              QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName());
}

TEST(ProcessProbeTest, FindsThisProgramInTheRealProcessTable) {
    const QString self =
        QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    EXPECT_TRUE(FindProcesses(self).contains(::getpid()));
    EXPECT_TRUE(IsProcessAlive(::getpid()));
    EXPECT_FALSE(IsProcessRunning(self + QStringLiteral("-not-running")));
}

}  // namespace
