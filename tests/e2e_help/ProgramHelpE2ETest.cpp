// Every program answers --help and -? with a usage text that names the program itself and
// every option it takes, and exits 0 at once: no window, no server, no key to press. An option
// a program ignores is named in one stderr line.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "FarmTestSupport/TestSupport.h"

namespace {

struct ProgramCase {
    const char* program;
    std::vector<const char*> options;
};

const ProgramCase kPrograms[] = {
    {"JobHubServer", {"--port", "--discoveryport", "--log", "--local", "--testing", "--help"}},
    {"JobHubAdmin", {"--discoveryport", "--launchserveratstartup", "--help"}},
    {"NodeAgent", {"--host", "--port", "--discoveryport", "--launchatstartup", "--help"}},
    {"NodeRenderer", {"--port", "--root", "--workspace", "--locale", "--log", "--hangtest",
                      "--help"}},
    {"JobHubService", {"--help"}},
    {"FarmSubmit", {"--host", "--port", "--agent", "--output", "--owner", "--timeout", "--keep",
                    "--help"}},
};

TEST(ProgramHelp, EveryProgramPrintsItsOwnUsageAndExitsZero) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    // As on a machine without a desktop: the usage must not need one.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    for (const ProgramCase& c : kPrograms) {
        for (const char* help : {"--help", "-?"}) {
            SCOPED_TRACE(std::string(c.program) + " " + help);
            const farmtest::RunResult run =
                farmtest::RunProgram(QString::fromLatin1(c.program), {QString::fromLatin1(help)},
                                     env, 30000);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
            const QByteArray usage = run.standardOutput;
            EXPECT_TRUE(usage.startsWith(QByteArray("Usage: ") + c.program + ' '))
                << usage.toStdString();
            for (const char* option : c.options)
                EXPECT_TRUE(usage.contains(option)) << "missing " << option;
            EXPECT_FALSE(usage.contains("Server.exe") || usage.contains("NetworkAgent"));
        }
    }
}

// Options are ignored as before, but each is named in one stderr line: a typo never passes
// unnoticed. The agent names each argument its worker would not get. Plain words are no
// options and values belong to their option: neither gets a line.
TEST(ProgramHelp, EveryProgramNamesEachOptionItIgnoresOnStderr) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString workerOptions = "(--root, --workspace, --locale, --log, --hangtest)";
    const struct {
        const char* program;
        QStringList arguments;
        int exitCode;
        QStringList lines;
    } cases[] = {
        {"JobHubServer",
         {"--bogus", "--prot", "25140", "--log", "--local", "---", "--help"},
         0,
         {"JobHubServer: ignoring unknown option --bogus (see --help)",
          "JobHubServer: ignoring unknown option --prot (see --help)",
          "JobHubServer: ignoring unknown option --- (see --help)"}},
        {"JobHubAdmin",
         {"--Bogus", "--launchserveratstartup", "on", "port", "-help"},
         0,
         {"JobHubAdmin: ignoring unknown option --Bogus (see --help)"}},
        {"NodeAgent",
         {"--hots", "host", "--root", "/data", "-HANGTEST", "--locale", "--help"},
         0,
         {"NodeAgent: ignoring --hots: not an option of the agent or of its worker " + workerOptions,
          "NodeAgent: ignoring 'host': not the value of a worker option",
          "NodeAgent: ignoring --locale: it needs a value"}},
        {"JobHubService",
         {"--port", "6000", "--help"},
         0,
         {"JobHubService: ignoring option --port: the service takes no options (see --help)"}},
        // Started by neither service manager it refuses, after naming the option.
        {"JobHubService",
         {"-PORT", "6000"},
         1,
         {"JobHubService: ignoring option -PORT: the service takes no options (see --help)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments.join(' ').toStdString());
        const farmtest::RunResult run = farmtest::RunProgram(QString::fromLatin1(c.program), c.arguments, env, 30000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.standardError.toStdString();
        QStringList ignoring;
        for (const QString& line : QString::fromLocal8Bit(run.standardError).split('\n'))
            if (line.startsWith(QString::fromLatin1(c.program) + ": ignoring")) ignoring << line;
        EXPECT_EQ(ignoring.join('\n').toStdString(), c.lines.join('\n').toStdString())
            << run.standardError.toStdString();
    }
}

}  // namespace
