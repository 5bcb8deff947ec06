// Every program answers --help and -? with a usage text that names the program itself and
// every option it takes, and exits 0 at once: no window, no server, no key to press.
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

}  // namespace
