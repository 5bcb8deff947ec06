// The desktop programs as real processes, where the display and the terminal come and go: a
// display that is set but served by nothing (a stale DISPLAY after an ssh session ended) and
// the signals of a closing terminal, Ctrl-C or a plain kill, also under nohup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "FarmTestSupport/TestSupport.h"

using farmtest::IsolatedEnvironment;
using farmtest::ProgramRun;
using farmtest::StaleDisplayEnvironment;
using farmtest::UnservedDisplay;

namespace {

constexpr int kStartMs = 30000;

// Whether the signal is in the process's mask of that name in /proc/<pid>/status: "SigCgt"
// (it has a handler of its own) or "SigIgn" (ignored).
bool SignalInMask(qint64 pid, const QByteArray& mask, int signo) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(mask + ':')) continue;
        const quint64 bits = line.mid(mask.size() + 1).trimmed().toULongLong(nullptr, 16);
        return (bits >> (signo - 1)) & 1u;
    }
    return false;
}

bool CatchesSignal(qint64 pid, int signo) {
    return SignalInMask(pid, "SigCgt", signo);
}

bool EndsWith(ProgramRun& run, int signo, int* exitCode) {
    ::kill(static_cast<pid_t>(run.Pid()), signo);
    return run.WaitForExit(exitCode, 20000);
}

// The text of the Qt settings files under the configuration folder.
QByteArray StoredSettings(const QString& configFolder) {
    QByteArray text;
    QDirIterator files(configFolder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) text += file.readAll();
    }
    return text;
}

}  // namespace

// Measured before: NodeAgent and JobHubAdmin aborted (exit 134) without a word, JobHubServer
// printed Qt's plugin message and aborted too.
TEST(DesktopPrograms, AnUnreachableDisplayGivesOffscreenProgramsOrAClearRefusal) {
    const QString display = UnservedDisplay();
    const QByteArray unreachable = "the display \"" + display.toUtf8() + "\" cannot be reached";
    struct Program {
        const char* name;
        QStringList arguments;
        QByteArray running;  // what it prints once it runs
    };
    const Program runners[] = {
        {"NodeAgent",
         {"--host", "127.0.0.1", "--port", QString::number(farmtest::FreePort())},
         "Worker command line"},
        {"JobHubServer",
         {"--port", QString::number(farmtest::FreePort()), "--discoveryport",
          QString::number(farmtest::FreePort())},
         " Server running ... "},
    };
    for (const Program& program : runners) {
        SCOPED_TRACE(program.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        ProgramRun run;
        ASSERT_TRUE(run.Start(program.name, program.arguments,
                              StaleDisplayEnvironment(root.path(), display)));
        ASSERT_TRUE(run.WaitForOutput(program.running, kStartMs)) << run.Output().toStdString();
        EXPECT_EQ(run.Output().count(unreachable), 1) << run.Output().toStdString();
        EXPECT_TRUE(run.Output().contains(QByteArray(program.name) + ": " + unreachable +
                                          " - running without"))
            << run.Output().toStdString();
        EXPECT_TRUE(run.Output().contains("on the offscreen platform"))
            << run.Output().toStdString();
        int exitCode = -1;
        ASSERT_TRUE(EndsWith(run, SIGTERM, &exitCode));
        EXPECT_EQ(exitCode, 0) << run.Output().toStdString();
    }

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const farmtest::RunResult console = farmtest::RunProgram(
        "JobHubAdmin", {}, StaleDisplayEnvironment(root.path(), display), 20000);
    ASSERT_TRUE(console.finished);
    EXPECT_EQ(console.exitCode, 2);
    EXPECT_EQ(
        console.standardError,
        "JobHubAdmin: " + unreachable + " - the administrator console needs a graphical desktop\n");
}

namespace {

QString TodaysServerLog(const QProcessEnvironment& env) {
    return env.value(QStringLiteral("JOBHUB_WORKDIR")) + QStringLiteral("/logs/log_") +
           QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
}

// A desktop program as the signal tests run it, with the sign that its orderly stop ran.
struct DesktopProgram {
    const char* name;
    QStringList arguments;
    std::function<bool(const QProcessEnvironment&)> stoppedInOrder;
};

std::vector<DesktopProgram> DesktopPrograms() {
    // The windows save their layout on the way out; the server writes its log's stop record
    // after the settings and the queue documents.
    const auto windowSaved = [](const QProcessEnvironment& env) {
        return StoredSettings(env.value("XDG_CONFIG_HOME")).contains("Geometry");
    };
    const auto serverLogStopped = [](const QProcessEnvironment& env) {
        QFile log(TodaysServerLog(env));
        return log.open(QIODevice::ReadOnly) && log.readAll().endsWith("stop log\r\n");
    };
    return {
        {"JobHubAdmin", {}, windowSaved},
        {"JobHubServer",
         {"--port", QString::number(farmtest::FreePort()), "--discoveryport",
          QString::number(farmtest::FreePort()), "--local"},
         serverLogStopped},
        {"NodeAgent",
         {"--host", "127.0.0.1", "--port", QString::number(farmtest::FreePort())},
         windowSaved},
    };
}

}  // namespace

// Measured before: the console ended with 143 on SIGTERM (killed by the signal) while the
// server and the agent ended in order with 0; later the console ended in order on SIGHUP
// too, while the server and the agent ended with 129, killed by it (no handler).
TEST(DesktopPrograms, TheDesktopProgramsEndInOrderOnTerminalAndTerminationSignals) {
    for (const DesktopProgram& program : DesktopPrograms()) {
        const struct {
            int number;
            const char* name;
        } sentSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
        for (const auto& sent : sentSignals) {
            const int signo = sent.number;
            SCOPED_TRACE(std::string(program.name) + ", " + sent.name);
            QTemporaryDir root;
            ASSERT_TRUE(root.isValid());
            const QProcessEnvironment env = IsolatedEnvironment(root.path());
            ProgramRun run;
            ASSERT_TRUE(run.Start(program.name, program.arguments, env));
            // The handlers of all three signals are installed together.
            ASSERT_TRUE(
                farmtest::WaitUntil([&] { return CatchesSignal(run.Pid(), SIGTERM); }, kStartMs))
                << run.Output().toStdString();
            int exitCode = -1;
            ASSERT_TRUE(EndsWith(run, signo, &exitCode)) << run.Output().toStdString();
            EXPECT_EQ(exitCode, 0) << run.Output().toStdString();
            EXPECT_TRUE(program.stoppedInOrder(env)) << run.Output().toStdString();
        }
    }
}

// Started with SIGHUP ignored (nohup), a program outlives its terminal: SIGHUP stays ignored,
// and SIGTERM still ends it in order.
TEST(DesktopPrograms, ProgramsStartedUnderNohupKeepSighupIgnored) {
    for (const DesktopProgram& program : DesktopPrograms()) {
        SCOPED_TRACE(program.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QProcessEnvironment env = IsolatedEnvironment(root.path());
        ProgramRun run;
        run.SetChildSetup([] { ::signal(SIGHUP, SIG_IGN); });
        ASSERT_TRUE(run.Start(program.name, program.arguments, env));
        ASSERT_TRUE(
            farmtest::WaitUntil([&] { return CatchesSignal(run.Pid(), SIGTERM); }, kStartMs))
            << run.Output().toStdString();
        EXPECT_TRUE(SignalInMask(run.Pid(), "SigIgn", SIGHUP));
        EXPECT_FALSE(CatchesSignal(run.Pid(), SIGHUP));
        int exitCode = -1;
        ASSERT_TRUE(EndsWith(run, SIGTERM, &exitCode)) << run.Output().toStdString();
        EXPECT_EQ(exitCode, 0) << run.Output().toStdString();
        EXPECT_TRUE(program.stoppedInOrder(env)) << run.Output().toStdString();
    }
}
