// Programs started in a session of their own and watched to their end, through /bin/sh: how
// they ended and the last of what they said on standard error, where and with what
// environment they ran, and starts that cannot be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "FarmTestSupport/TestSupport.h"
#include "Platform/SessionProgram.h"

using platform::ProgramEnd;
using platform::ProgramLaunch;
using platform::SessionProgram;
using platform::StartedProgram;

namespace {

// Starts small shell scripts as real processes and checks how SessionProgram reports their end.
// StartShell launches a script, WaitForEnd polls the returned object until it has ended and hands
// back the exit code, the signal and the kept standard error, and SessionOf reads the session from
// /proc. Scripts report what they see on standard error, since that is the output the program end
// carries. The last test calls Start directly, because its launches must fail.
std::shared_ptr<StartedProgram> StartShell(const QString& script, const QString& folder = {},
                                           const QProcessEnvironment& environment = {}) {
    QString error;
    auto started = SessionProgram::Start(
        {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, folder, environment}, &error);
    EXPECT_TRUE(started) << error.toStdString();
    return started;
}

// A null pointer from a failed start is not followed: the wait runs out, the failure is recorded
// and a default ProgramEnd is returned.
ProgramEnd WaitForEnd(const std::shared_ptr<StartedProgram>& started) {
    ProgramEnd end;
    EXPECT_TRUE(farmtest::WaitUntil([&] { return started && started->Ended(&end); }));
    return end;
}

// The session id field of /proc/<pid>/stat (the sixth field, after the parenthesised name).
pid_t SessionOf(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    // The name may itself hold blanks and brackets, so counting starts after the last ')' and the
    // blank behind it. From there the fields are state, parent, process group and session, which
    // puts the session at index 3.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return pid_t(fields.value(3).toInt());
}

}  // namespace

TEST(SessionProgram, TellsHowTheProgramEndedAndWhatItSaidOnStandardError) {
    // An exit and a signal exclude each other: exit 3 gives code 3 and signal 0, the TERM case
    // gives code 0 and SIGTERM. Text on standard output must not turn up in the error output.
    const struct {
        const char* script;
        int exitCode;
        int signal;
        const char* errorOutput;
    } cases[] = {
        {"echo first >&2; echo 'why it stops' >&2; exit 3", 3, 0, "first\nwhy it stops\n"},
        {"echo 'to standard output'; exit 0", 0, 0, ""},
        {"kill -TERM $$", 0, SIGTERM, ""},
        {"read line; echo \"read [$line]\" >&2; exit 1", 1, 0, "read []\n"},  // stdin: /dev/null
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const ProgramEnd end = WaitForEnd(StartShell(QLatin1String(c.script)));
        EXPECT_EQ(end.exitCode, c.exitCode);
        EXPECT_EQ(end.signal, c.signal);
        EXPECT_EQ(end.errorOutput.toStdString(), c.errorOutput);
    }
}

TEST(SessionProgram, RunsInItsOwnSessionUntilItEnds) {
    // With exec the shell itself becomes sleep, so the process id is that of sleep and the kill
    // below leaves no child behind.
    const auto started = StartShell(QStringLiteral("exec sleep 60"));
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->Ended(nullptr));
    // A session leader has its own process id as session id. The new process may not have got that
    // far when Start returns, so this is polled.
    EXPECT_TRUE(farmtest::WaitUntil([&] { return SessionOf(started->Pid()) == started->Pid(); }));
    EXPECT_NE(SessionOf(started->Pid()), SessionOf(::getpid()));
    ::kill(started->Pid(), SIGKILL);
    EXPECT_EQ(WaitForEnd(started).signal, SIGKILL);
    // A process that has ended but was not waited for would still have its folder in /proc.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/%1").arg(started->Pid()))) << "reaped";
}

TEST(SessionProgram, StartsInTheGivenFolderWithTheGivenEnvironment) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("FARM_CHOICE"), QStringLiteral("a value with blanks"));
    // HOME is left out of the given environment, so the script prints "unset" for it; any other
    // text would mean that variables of the test program had been passed on.
    const ProgramEnd end =
        WaitForEnd(StartShell(QStringLiteral("pwd >&2; echo \"[$FARM_CHOICE][${HOME-unset}]\" >&2"),
                              folder.path(), environment));
    EXPECT_EQ(end.errorOutput, folder.path() + QStringLiteral("\n[a value with blanks][unset]\n"));
}

// Only the last whole lines are kept of a long standard error.
TEST(SessionProgram, KeepsTheLastLinesOfALongStandardError) {
    const ProgramEnd end = WaitForEnd(StartShell(QStringLiteral(
        "i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 7")));
    EXPECT_EQ(end.exitCode, 7);
    EXPECT_LE(end.errorOutput.size(), ProgramEnd::kKeptErrorBytes);
    // A cut at a fixed number of bytes could begin in the middle of a line, for example with "ne
    // 500"; such a remainder has to be dropped.
    EXPECT_TRUE(end.errorOutput.startsWith(QStringLiteral("line "))) << "a whole line first";
    EXPECT_TRUE(end.errorOutput.endsWith(QStringLiteral("line 1999\n")));
}

// A program that leaves a child of its own holding its standard error has still ended.
TEST(SessionProgram, EndsWhenTheProgramEndsThoughItsChildKeepsItsStandardError) {
    // The sleep inherits standard error and holds it open for a minute, so waiting for the end of
    // that stream would outlast the program. The script prints the child's process id so that the
    // test can end it.
    const auto started = StartShell(QStringLiteral("sleep 60 & echo $! >&2; exit 5"));
    const ProgramEnd end = WaitForEnd(started);
    EXPECT_EQ(end.exitCode, 5);
    const pid_t child = pid_t(end.errorOutput.trimmed().toInt());
    // Text that is not a number gives 0, and kill with 0 would hit the test's own process group.
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
}

TEST(SessionProgram, AStartThatCannotBeMadeSaysWhy) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The first has no program file, the second names a folder as the program, and the third has a
    // good program but a working folder that does not exist, which the message has to name.
    const struct {
        ProgramLaunch launch;
        const char* named;
    } cases[] = {
        {{folder.filePath(QStringLiteral("missing")), {}, {}, {}}, "No such file"},
        {{folder.path(), {}, {}, {}}, "Permission denied"},
        {{QStringLiteral("/bin/sh"), {}, folder.filePath(QStringLiteral("gone")), {}}, "gone"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(SessionProgram::Start(c.launch, &error)) << c.named;
        EXPECT_TRUE(error.contains(QLatin1String(c.named))) << error.toStdString();
    }
}
