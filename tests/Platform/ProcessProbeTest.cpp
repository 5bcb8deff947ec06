// Process probe over a fake /proc tree (exact names, zombies, unreadable entries) and over the
// real one (this test program is found by its own name).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "FarmTestSupport/TestSupport.h"
#include "Platform/ProcessProbe.h"
#include "Platform/SessionProgram.h"

using namespace platform;

namespace {

// Lays out small process trees in a temporary folder and checks what the probe functions read from
// them, then does the same with live processes. AddProcess writes the exe link, stat and cmdline
// of one process, and WriteStatusUid adds an owner to a folder that AddProcess has already made,
// so the calls go in that order. The tests hand the folder to the probe as its root; calls without
// a root read the real process table. Every test has its own temporary folder, so no process leaks
// from one test into another.
struct FakeProcess {
    pid_t pid;
    const char* exe;      // symbolic link target, or nullptr for an unreadable link
    // Every '|' becomes a NUL in the file: "JobHubServer|--port|6000" gives three arguments with
    // no closing NUL, while a '|' at the end writes the NUL that normally ends the last argument.
    const char* cmdline;  // argv joined by NULs (written as given, up to the first "|")
    char state;
};

// The assertions return from this helper only, so after a failure here the calling test goes on
// with a half-written process and fails again further down.
void AddProcess(const QString& root, const FakeProcess& p) {
    const QString dir = root + QLatin1Char('/') + QString::number(p.pid);
    ASSERT_TRUE(QDir().mkpath(dir));
    if (p.exe) {
        // The link may dangle: its target is only text for the probe to read, and none of the
        // programs named in these tests has to exist.
        ASSERT_TRUE(QFile::link(QString::fromLatin1(p.exe), dir + QStringLiteral("/exe")));
    }
    QFile stat(dir + QStringLiteral("/stat"));
    ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
    // The name holds a blank and closing brackets on purpose. For 101 the line reads "101 (odd)
    // name) S 1 1 1", so the state is found only by looking after the last ')'; stopping at the
    // first one would take "name)" for it.
    stat.write(QByteArray::number(p.pid) + " (odd) name) " + p.state + " 1 1 1\n");
    QFile cmdline(dir + QStringLiteral("/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::WriteOnly));
    cmdline.write(QByteArray(p.cmdline).replace('|', '\0'));
}

TEST(ProcessProbeTest, FindsLiveProcessesByExactExecutableBaseName) {
    QTemporaryDir dir;
    const QString root = dir.path();
    // The rows differ in one point each: 101 is the plain case, 102 runs a program file that was
    // replaced or removed, 103 is a zombie, 104 differs in case, 105 merely begins with the name,
    // 106 has to be named from its command line, and 107 gives no name at all.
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
    // The real /proc also holds entries that are not process numbers; the search has to pass over
    // them.
    QDir().mkpath(root + QStringLiteral("/self"));
    QDir().mkpath(root + QStringLiteral("/sys"));

    // Matches 101 and 102 only. The " (deleted)" the kernel adds to the link of a removed program
    // file must not hide a process that still runs.
    QList<pid_t> servers = FindProcesses(QStringLiteral("JobHubServer"), root);
    // The order in which a folder is listed is not fixed, so the result is sorted before it is
    // compared.
    std::sort(servers.begin(), servers.end());
    EXPECT_EQ(servers, (QList<pid_t>{101, 102})) << "zombies and other names are skipped";
    EXPECT_TRUE(IsProcessRunning(QStringLiteral("JobHubService"), root)) << "argv[0] fallback";
    EXPECT_FALSE(IsProcessRunning(QStringLiteral("JobHubAdmin"), root));
    // An empty name matches nothing, although 107 has an empty name itself and would be a match in
    // a plain comparison.
    EXPECT_FALSE(IsProcessRunning(QString(), root));
    // 103 still has its folder, so being alive depends on the state and not on the folder; 999 has
    // no folder at all.
    EXPECT_FALSE(IsProcessAlive(103, root));
    EXPECT_FALSE(IsProcessAlive(999, root));
    EXPECT_EQ(ProcessExecutablePath(102, root), QStringLiteral("/opt/farm/bin/JobHubServer"));
    EXPECT_EQ(ProcessExecutableName(107, root), QString());
}

// The four numbers after "Uid:" are the real, effective, saved and file system user. All get the
// same value, so the tests do not depend on which one the probe reads.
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
    // No such account has to exist, since the number is only written into the status file.
    const uid_t someoneElse = me + 1;
    AddProcess(root, {201, "/opt/farm/bin/JobHubServer", "", 'S'});
    WriteStatusUid(root, 201, someoneElse);
    AddProcess(root, {202, "/opt/farm/bin/JobHubService", "", 'S'});
    WriteStatusUid(root, 202, someoneElse);
    EXPECT_FALSE(IsProcessRunning(QStringLiteral("JobHubServer"), root));
    EXPECT_TRUE(FindProcesses(QStringLiteral("JobHubService"), root).isEmpty());

    AddProcess(root, {203, "/opt/farm/bin/JobHubServer", "", 'S'});
    WriteStatusUid(root, 203, me);
    // The folder was made by this test, so its owner is the current user and 204 counts as ours.
    AddProcess(root, {204, "/opt/farm/bin/JobHubServer", "", 'S'});  // no status: folder owner
    // 201 has the same program name and is still in the tree, so its absence from the result is
    // due to its owner alone.
    QList<pid_t> mine = FindProcesses(QStringLiteral("JobHubServer"), root);
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (QList<pid_t>{203, 204}));
    uid_t owner = 0;
    // Asking for the owner works for another user's process too; it is the search by name that
    // leaves such processes out.
    ASSERT_TRUE(ProcessOwner(201, &owner, root));
    EXPECT_EQ(owner, someoneElse);
    EXPECT_FALSE(ProcessOwner(999, &owner, root));
}

// The command line as the process was started with it: an empty argument stays, the NUL
// that ends the last argument adds none, and a process without one reads as unknown.
TEST(ProcessProbeTest, ReadsTheCommandLineAProcessWasStartedWith) {
    QTemporaryDir dir;
    const QString root = dir.path();
    // In 301 the closing NUL must not add a fifth argument. In 302 the two NULs in a row stand for
    // an empty argument between "--log" and "--local". 303 has UTF-8 bytes that must come back as
    // the same text, and 304 has an empty cmdline, which is reported as unknown and not as an
    // empty list.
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
        // Filled beforehand, so that a reader which appends to the list instead of replacing it is
        // noticed.
        QStringList arguments{QStringLiteral("left over")};
        EXPECT_EQ(ProcessCommandLine(c.process.pid, &arguments, root), c.known);
        if (c.known) EXPECT_EQ(arguments, c.arguments);
    }
    QStringList arguments;
    EXPECT_FALSE(ProcessCommandLine(999, &arguments, root)) << "gone";
    // Without a root this reads the test program's own entry. Only base names are compared,
    // because the first argument may be a relative path while the exe link is absolute.
    ASSERT_TRUE(ProcessCommandLine(::getpid(), &arguments));
    EXPECT_EQ(QFileInfo(arguments.value(0)).fileName(),
              QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName());
}

// What it takes to start a process again, read only for the current user's processes.
TEST(ProcessProbeTest, ReadsHowAProcessOfThisUserWasStarted) {
    QTemporaryDir dir;
    const QString root = dir.path();
    const uid_t me = ::getuid();
    // The environment has three cases: a null array writes no file, an empty one writes an empty
    // file, and other text is written with its '|' turned into NULs. A null cwd leaves the link
    // out.
    const auto add = [&root](const FakeProcess& process, uid_t owner, const char* cwd,
                             const QByteArray& environ) {
        AddProcess(root, process);
        WriteStatusUid(root, process.pid, owner);
        const QString folder = root + QLatin1Char('/') + QString::number(process.pid);
        if (cwd) QFile::link(QString::fromLatin1(cwd), folder + QStringLiteral("/cwd"));
        if (environ.isNull()) return;
        QFile file(folder + QStringLiteral("/environ"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(environ).replace('|', '\0'));
    };
    add({401, "/opt/farm/bin/JobHubServer", "JobHubServer|--log|rel.log|", 'S'}, me,
        "/home/u/render", "JOBHUB_WORKDIR=/srv/work|HOME=/home/u|EMPTY=|");
    add({402, "/opt/farm/bin/JobHubServer (deleted)", "JobHubServer|", 'S'}, me,
        "/tmp/gone (deleted)", "");
    add({403, "/opt/farm/bin/JobHubServer", "JobHubServer|", 'S'}, me, nullptr, QByteArray());
    // Complete apart from its owner, so nothing but the user id can be the reason why it is
    // refused.
    add({404, "/opt/farm/bin/JobHubServer", "JobHubServer|", 'S'}, me + 1, "/home/v",
        "SECRET=of another user|");

    // One object serves all the reads below, so values left from an earlier process would show up
    // in a later check.
    platform::ProcessStart start;
    ASSERT_TRUE(ReadProcessStart(401, &start, root));
    EXPECT_EQ(start.commandLine, (QStringList{"JobHubServer", "--log", "rel.log"}));
    EXPECT_EQ(start.executable, QStringLiteral("/opt/farm/bin/JobHubServer"));
    EXPECT_EQ(start.workingDirectory, QStringLiteral("/home/u/render"));
    EXPECT_TRUE(start.environmentRead);
    // The entries come back sorted by name, not in the order of the file, and a variable with an
    // empty value is kept.
    EXPECT_EQ(start.environment.toStringList(),
              (QStringList{"EMPTY=", "HOME=/home/u", "JOBHUB_WORKDIR=/srv/work"}));

    ASSERT_TRUE(ReadProcessStart(402, &start, root));
    // ProcessExecutablePath gives the path without " (deleted)", but here the path is needed to
    // start the program again, so a removed file gives an empty one.
    EXPECT_EQ(start.executable, QString()) << "the program file it ran was removed";
    EXPECT_EQ(start.workingDirectory, QString()) << "its folder was removed";
    // An environment that was read and is empty differs from one that could not be read, as 403
    // shows below: there the call succeeds with environmentRead false.
    EXPECT_TRUE(start.environmentRead);
    EXPECT_TRUE(start.environment.isEmpty());

    ASSERT_TRUE(ReadProcessStart(403, &start, root));
    EXPECT_EQ(start.workingDirectory, QString());
    EXPECT_FALSE(start.environmentRead);

    EXPECT_FALSE(ReadProcessStart(404, &start, root)) << "another user's process";
    EXPECT_FALSE(start.environment.contains(QStringLiteral("SECRET")));
    // The refused read also clears the command line that 403 had left in the object.
    EXPECT_EQ(start.commandLine, QStringList{});
    EXPECT_FALSE(ReadProcessStart(999, &start, root)) << "gone";
}

TEST(ProcessProbeTest, ReadsHowARealProcessWasStarted) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("JOBHUB_WORKDIR"), folder.filePath(QStringLiteral("work")));
    QString error;
    const auto started = platform::SessionProgram::Start(
        {QStringLiteral("/bin/sleep"), {QStringLiteral("60")}, folder.path(), environment}, &error);
    ASSERT_TRUE(started) << error.toStdString();
    platform::ProcessStart start;
    // Until the new process has become sleep, the read may fail or show another command line, so
    // it is repeated until there are exactly two arguments.
    ASSERT_TRUE(farmtest::WaitUntil(
        [&] { return ReadProcessStart(started->Pid(), &start) && start.commandLine.size() == 2; }));
    EXPECT_EQ(start.commandLine, (QStringList{"/bin/sleep", "60"}));
    // The folder is left out of the comparison because /bin may itself be a link, and the exe link
    // names the resolved path.
    EXPECT_EQ(QFileInfo(start.executable).fileName(), QStringLiteral("sleep"));
    // The kernel gives the working folder with links resolved, so the expected path has to be
    // resolved as well.
    EXPECT_EQ(start.workingDirectory, QFileInfo(folder.path()).canonicalFilePath());
    EXPECT_EQ(start.environment.toStringList(), environment.toStringList());
    ::kill(started->Pid(), SIGKILL);
    // An ended process keeps its /proc entry until it is reaped, so the test waits for Ended
    // before it expects the read to fail.
    EXPECT_TRUE(farmtest::WaitUntil([&] { return started->Ended(nullptr); }));
    EXPECT_FALSE(ReadProcessStart(started->Pid(), &start)) << "gone";
}

TEST(ProcessProbeTest, FindsThisProgramInTheRealProcessTable) {
    const QString self =
        QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    // Checks for membership and not for an exact list, since another copy of this test program may
    // be running at the same time.
    EXPECT_TRUE(FindProcesses(self).contains(::getpid()));
    EXPECT_TRUE(IsProcessAlive(::getpid()));
    EXPECT_FALSE(IsProcessRunning(self + QStringLiteral("-not-running")));
}

}  // namespace
