// The NodeAgent program as a process: usage text without waiting for a key, the
// start-at-logon entry from the command line, a remembered server that wins over the options,
// the data type that names the agent to its server, and SIGTERM ending it cleanly.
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

TEST(AgentProgram, ARememberedServerWinsOverTheOptionsAndTheDataTypeNamesTheVersion) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::uint16_t port = farmtest::FreePort();
    farmtest::ProgramRun server;
    ASSERT_TRUE(server.Start("JobHubServer",
                             {"--port", QString::number(port), "--discoveryport", QString::number(farmtest::FreePort()),
                              "--local", "--testing"},
                             farmtest::IsolatedEnvironment(root.filePath("server"))));
    ASSERT_TRUE(server.WaitForOutput(" Server running ... ", kStartMs)) << server.Output().toStdString();

    const QProcessEnvironment env = AgentEnvironment(root.filePath("agent"));
    WriteAgentSetting(env, "DiscoveryPort", farmtest::FreePort());
    WriteAgentSetting(env, "LastServerConnected", QStringLiteral("127.0.0.1:%1").arg(port));
    farmtest::ProgramRun agent;
    ASSERT_TRUE(agent.Start("NodeAgent", {"--host", "no-such-host.invalid", "--port", "1"}, env));
    ASSERT_TRUE(agent.WaitForOutput(QStringLiteral("Successfully connected to server : 127.0.0.1:%1").arg(port).toUtf8(),
                                    kStartMs))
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
    server.Kill();
}

}  // namespace
