// The NodeAgent program as a process: usage text without waiting for a key, the
// start-at-logon entry from the command line, the server named on the command line winning
// over the remembered one and over discovery, the data type that names the agent to its
// server, SIGTERM ending it cleanly, and a run without a display.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "FarmTestSupport/TestSupport.h"
#include "NodeAgentApp/AgentOptions.h"
#include "NodeAgentApp/NodeAgent.h"
#include "Platform/StartAtLogon.h"

namespace {

constexpr int kStartMs = 30000;

QProcessEnvironment AgentEnvironment(const QString& root) {
    QProcessEnvironment env = farmtest::IsolatedEnvironment(root);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// Settings of the agent window in an isolated environment.
void WriteAgentSetting(const QProcessEnvironment& env, const QString& key, const QVariant& value) {
    QSettings settings(env.value("XDG_CONFIG_HOME") + "/Fernhollows/Tessaril Network Rendering Agent.conf",
                       QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

bool Terminate(farmtest::ProgramRun& run, int* exitCode) {
    ::kill(static_cast<pid_t>(run.Pid()), SIGTERM);
    return run.WaitForExit(exitCode, 20000);
}

TEST(AgentProgram, HelpPrintsTheUsageAndEndsWithoutWaitingForAKey) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    for (const char* option : {"--help", "-?", "---HELP"}) {
        const farmtest::RunResult run = farmtest::RunProgram("NodeAgent", {option}, AgentEnvironment(root.path()), 20000);
        ASSERT_TRUE(run.finished) << option;
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_TRUE(run.standardOutput.startsWith(nodeagent::AgentUsageText().toUtf8())) << option;
        EXPECT_FALSE(run.standardOutput.contains("Press any key")) << "stdin is no terminal";
    }
}

TEST(AgentProgram, LaunchOptionWritesTheEntryAndSigtermEndsTheAgent) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QProcessEnvironment env = AgentEnvironment(root.path());
    WriteAgentSetting(env, "DiscoveryPort", farmtest::FreePort());
    farmtest::ProgramRun agent;
    ASSERT_TRUE(agent.Start("NodeAgent", {"--port", "5125", "--launchatstartup", "on", "--workspace", "/w"}, env));
    ASSERT_TRUE(agent.WaitForOutput("Worker command line \t: NodeRenderer", kStartMs)) << agent.Output().toStdString();
    EXPECT_TRUE(agent.Output().contains("--workspace /w")) << agent.Output().toStdString();
    const QString config = env.value("XDG_CONFIG_HOME");
    const QString name = QString::fromLatin1(nodeagent::kAgentStartAtLogonName);
    ASSERT_TRUE(platform::IsStartAtLogonSet(name, config));
    QFile entry(platform::StartAtLogonPath(name, config));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.contains("NodeAgent")) << text.toStdString();
    EXPECT_TRUE(text.contains("--port 5125 --workspace /w")) << text.toStdString();
    EXPECT_FALSE(text.contains("launchatstartup")) << text.toStdString();

    int exitCode = -1;
    ASSERT_TRUE(Terminate(agent, &exitCode));
    EXPECT_EQ(exitCode, 0) << agent.Output().toStdString();

    const farmtest::RunResult off =
        farmtest::RunProgram("NodeAgent", {"--launchatstartup", "off", "--help"}, env, 20000);
    EXPECT_EQ(off.exitCode, 0);
    EXPECT_FALSE(platform::IsStartAtLogonSet(name, config));
}

// Measured before: the remembered server replaced --host/--port, and with a wrong port the
// agent took whatever server discovery found first.
TEST(AgentProgram, TheServerNamedOnTheCommandLineIsTheOnlyOneItConnectsTo) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::uint16_t rememberedPort = farmtest::FreePort();
    const std::uint16_t discoveryPort = farmtest::FreePort();
    farmtest::ProgramRun remembered;
    ASSERT_TRUE(remembered.Start("JobHubServer",
                                 {"--port", QString::number(rememberedPort), "--discoveryport",
                                  QString::number(discoveryPort), "--local", "--testing"},
                                 farmtest::IsolatedEnvironment(root.filePath("remembered"))));
    ASSERT_TRUE(remembered.WaitForOutput(" Server running ... ", kStartMs)) << remembered.Output().toStdString();
    std::uint16_t namedPort = 0;
    farmtest::ProgramRun named;
    ASSERT_TRUE(named.StartLocalServer(farmtest::IsolatedEnvironment(root.filePath("named")), &namedPort))
        << named.Output().toStdString();

    // Discovery finds the remembered server; the agent must still keep to the one it was given.
    const QProcessEnvironment env = AgentEnvironment(root.filePath("agent"));
    WriteAgentSetting(env, "DiscoveryPort", discoveryPort);
    WriteAgentSetting(env, "LastServerConnected", QStringLiteral("127.0.0.1:%1").arg(rememberedPort));
    const QByteArray toRemembered =
        QStringLiteral("Successfully connected to server : 127.0.0.1:%1").arg(rememberedPort).toUtf8();
    {
        farmtest::ProgramRun agent;
        ASSERT_TRUE(agent.Start("NodeAgent", {"--host", "127.0.0.1", "--port", QString::number(namedPort)}, env));
        ASSERT_TRUE(agent.WaitForOutput(
            QStringLiteral("Successfully connected to server : 127.0.0.1:%1").arg(namedPort).toUtf8(), kStartMs))
            << agent.Output().toStdString();

        const QString version = nodeagent::AgentVersionText();
        EXPECT_TRUE(version.startsWith("3.0.")) << version.toStdString();
        EXPECT_TRUE(agent.Output().contains(("Tessaril version     \t: " + version).toUtf8())) << agent.Output().toStdString();
        NodeAgent nodeAgent("NodeRenderer", {});
        EXPECT_EQ(nodeAgent.GetDataType(), "NodeAgent:" + version);

        int exitCode = -1;
        ASSERT_TRUE(Terminate(agent, &exitCode));
        EXPECT_EQ(exitCode, 0) << agent.Output().toStdString();
        EXPECT_TRUE(agent.Output().contains("Agent disconnected from 127.0.0.1")) << agent.Output().toStdString();
        EXPECT_FALSE(agent.Output().contains(toRemembered)) << agent.Output().toStdString();
    }
    {
        // A port nobody listens on (a typo): the agent keeps trying it and nothing else, well
        // past the time after which it used to take the first server discovery found.
        constexpr int kOldFallbackMs = 3000 + 2000 + 3000;  // budget, an attempt, discovery
        const std::uint16_t typo = farmtest::FreePort();
        farmtest::ProgramRun agent;
        ASSERT_TRUE(agent.Start("NodeAgent", {"--host", "127.0.0.1", "--port", QString::number(typo)}, env));
        ASSERT_TRUE(agent.WaitForOutput(
            QStringLiteral("Unable to connect to server on 127.0.0.1:%1 - connection refused - trying again").arg(typo).toUtf8(), kStartMs))
            << agent.Output().toStdString();
        EXPECT_FALSE(agent.WaitForOutput(toRemembered, kOldFallbackMs)) << agent.Output().toStdString();
        int exitCode = -1;
        ASSERT_TRUE(Terminate(agent, &exitCode));
        EXPECT_EQ(exitCode, 0);
    }
    remembered.Kill();
    named.Kill();
}

// No server of the farm listens on IPv6: an agent told to use such an address would retry for
// ever. Measured before: it said why on every attempt, kept retrying and ended with 0 on SIGTERM.
TEST(AgentProgram, AnIPv6ServerAddressEndsTheAgentAtStartWithExitCode2) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QProcessEnvironment env = AgentEnvironment(root.path());
    for (const char* host : {"::1", "[::1]", "fe80::1%lo", "2001:db8::5", "::ffff:127.0.0.1"}) {
        SCOPED_TRACE(host);
        const farmtest::RunResult run = farmtest::RunProgram(
            "NodeAgent", {"--host", host, "--port", "5125", "--launchatstartup", "on"}, env, 15000);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.standardError,
                  QByteArray("NodeAgent: cannot connect to server on ") + host +
                      " - IPv6 addresses are not supported (the farm's servers listen on IPv4 "
                      "only)\n");
        EXPECT_FALSE(run.standardOutput.contains("Worker command line")) << "it never started";
        EXPECT_FALSE(platform::IsStartAtLogonSet(
            QString::fromLatin1(nodeagent::kAgentStartAtLogonName), env.value("XDG_CONFIG_HOME")))
            << "an agent that cannot work is not set to start at logon";
    }
}

// Measured before: both aborted (exit 134) and said nothing on the terminal.
TEST(AgentProgram, WithoutADisplayTheAgentRunsOffscreenAndTheConsoleSaysWhy) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(variable);

    const farmtest::RunResult admin = farmtest::RunProgram("JobHubAdmin", {}, env, 20000);
    ASSERT_TRUE(admin.finished);
    EXPECT_NE(admin.exitCode, 0);
    EXPECT_EQ(admin.standardError.count('\n'), 1) << admin.standardError.toStdString();
    EXPECT_TRUE(admin.standardError.startsWith("JobHubAdmin: no display found")) << admin.standardError.toStdString();

    WriteAgentSetting(env, "DiscoveryPort", farmtest::FreePort());
    farmtest::ProgramRun agent;
    ASSERT_TRUE(agent.Start("NodeAgent", {"--host", "127.0.0.1", "--port", QString::number(farmtest::FreePort())}, env));
    ASSERT_TRUE(agent.WaitForOutput("Worker command line", kStartMs)) << agent.Output().toStdString();
    EXPECT_EQ(agent.Output().count("no display found"), 1) << agent.Output().toStdString();
    EXPECT_TRUE(agent.Output().contains("offscreen platform")) << agent.Output().toStdString();
    int exitCode = -1;
    ASSERT_TRUE(Terminate(agent, &exitCode));
    EXPECT_EQ(exitCode, 0) << agent.Output().toStdString();
}

}  // namespace
