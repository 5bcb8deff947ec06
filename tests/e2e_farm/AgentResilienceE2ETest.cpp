// Render nodes that keep working on their own, with real processes on 127.0.0.1: the desktop
// server, a node agent (offscreen) with its render worker, and the submitter.
//  - A worker that cannot start fails each task with its reason, and the agent backs off
//    instead of starting workers in a tight loop.
//  - The server killed and started again on the same port: the agent comes back by itself
//    and renders the next job.
//  - Three jobs (three sessions) one after the other: the worker's workspace holds at most
//    the current session afterwards.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <iostream>
#include <memory>

#include "FarmTestSupport/TestSupport.h"

namespace {

constexpr int kStartMs = 30000;
constexpr int kSubmitMs = 120000;
const char* const kConnected = "Successfully connected to server";

class AgentResilienceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_renderBin = m_root.filePath("RenderBin");
        ASSERT_TRUE(QDir().mkpath(m_renderBin));
        m_serverEnv = farmtest::IsolatedEnvironment(m_root.filePath("server"));
        ASSERT_TRUE(farmtest::WriteServerSettings(m_serverEnv.value("JOBHUB_WORKDIR"), m_renderBin));
        m_port = farmtest::FreePort();
        m_discoveryPort = farmtest::FreePort();
        m_server = std::make_unique<farmtest::ProgramRun>();
        StartServer(*m_server);
    }
    void TearDown() override {
        m_agent.reset();
        m_server.reset();
    }

    void StartServer(farmtest::ProgramRun& server) {
        ASSERT_TRUE(server.Start("JobHubServer",
                                 {"--port", QString::number(m_port), "--discoveryport",
                                  QString::number(m_discoveryPort), "--local"},
                                 m_serverEnv));
        ASSERT_TRUE(server.WaitForOutput(" Server running ... ", kStartMs)) << server.Output().toStdString();
    }

    void StartAgent(const QStringList& extra) {
        const QString folder = m_root.filePath("agent");
        QProcessEnvironment env = farmtest::IsolatedEnvironment(folder);
        QSettings agentSettings(env.value("XDG_CONFIG_HOME") + "/Fernhollows/Tessaril Network Rendering Agent.conf",
                                QSettings::IniFormat);
        agentSettings.setValue("DiscoveryPort", m_discoveryPort);
        agentSettings.sync();
        m_agent = std::make_unique<farmtest::ProgramRun>();
        ASSERT_TRUE(m_agent->Start("NodeAgent",
                                   QStringList{"--host", "127.0.0.1", "--port", QString::number(m_port)} + extra, env));
        ASSERT_TRUE(m_agent->WaitForOutput(kConnected, kStartMs)) << m_agent->Output().toStdString();
    }

    // A copy of the sample animation with its first `frames` frames.
    QString Scene(int frames) {
        const QString scene = m_root.filePath(QStringLiteral("scene%1").arg(frames));
        const QDir samples(QStringLiteral(FARM_SAMPLES_DIR "/animation"));
        QDirIterator it(samples.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString source = it.next();
            const QString relative = samples.relativeFilePath(source);
            if (relative.startsWith("frames/")) {
                const int number = QFileInfo(relative).completeBaseName().mid(5).toInt();
                if (number > frames) continue;
            }
            const QString target = scene + "/" + relative;
            QDir().mkpath(QFileInfo(target).path());
            QFile::copy(source, target);
        }
        return scene;
    }

    farmtest::RunResult Submit(const QString& scene, int timeoutSeconds = 100) {
        return farmtest::RunProgram(
            "FarmSubmit",
            {"--scene", scene, "--host", "127.0.0.1", "--port", QString::number(m_port), "--output",
             m_root.filePath("results"), "--owner", "e2e", "--timeout", QString::number(timeoutSeconds)},
            m_serverEnv, kSubmitMs);
    }

    // Reads what the agent has written so far (a run reads only while it waits).
    QByteArray AgentOutput() {
        m_agent->WaitForOutput("\x01 never written \x01", 20);
        return m_agent->Output();
    }

    QTemporaryDir m_root;
    QString m_renderBin;
    QProcessEnvironment m_serverEnv;
    std::uint16_t m_port = 0;
    std::uint16_t m_discoveryPort = 0;
    std::unique_ptr<farmtest::ProgramRun> m_server;
    std::unique_ptr<farmtest::ProgramRun> m_agent;
};

// Measured before: about a thousand worker starts in 25 s, and the task never failed.
TEST_F(AgentResilienceE2E, AWorkerThatCannotStartFailsEachTaskWithItsReasonAndBacksOff) {
    StartAgent({"--root", m_root.filePath("no-such-root")});
    QElapsedTimer clock;
    clock.start();
    const farmtest::RunResult submit = Submit(Scene(3), 60);
    ASSERT_TRUE(submit.finished);
    const QByteArray report = submit.standardOutput + submit.standardError;
    EXPECT_EQ(submit.exitCode, 5) << report.toStdString();
    EXPECT_TRUE(report.contains("3 of 3 task(s) did not complete")) << report.toStdString();
    EXPECT_EQ(report.count("FAILED (0x00000002: error reported by the render node) Failure trying "
                           "to start NodeRenderer process - unable to locate 'tesdata' root directory"),
              3)
        << report.toStdString();
    EXPECT_LT(clock.elapsed(), 30000) << "the tasks fail within seconds, not at the submitter's time-out";

    // One start for the session, then one per task after a pause of 1 s, then 2 s.
    const QByteArray output = AgentOutput();
    // The agent prints the worker's command line at every start.
    const int starts = output.count("NodeRenderer --host localhost");
    std::cout << "[ measured ] worker starts for 3 failed tasks: " << starts << " in " << clock.elapsed()
              << " ms" << std::endl;
    EXPECT_GE(starts, 1);
    EXPECT_LE(starts, 4) << output.toStdString();
    EXPECT_EQ(output.count("Agent stopped"), 0);
    EXPECT_EQ(output.count("unable to locate 'tesdata' root directory - next worker start in"), starts)
        << "one log line per failed start, with the pause that follows";
    EXPECT_FALSE(output.contains("Agent disconnected")) << "the agent stays at its server";
}

// Measured before: "Not Connected" for good after the restart.
TEST_F(AgentResilienceE2E, AfterAServerRestartTheAgentComesBackAndRendersTheNextJob) {
    StartAgent({"--workspace", m_root.filePath("workspace")});
    m_server->Kill();
    ASSERT_TRUE(m_agent->WaitForOutput("lost", kStartMs)) << m_agent->Output().toStdString();

    auto again = std::make_unique<farmtest::ProgramRun>();
    StartServer(*again);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(farmtest::WaitUntil([&] { return AgentOutput().count(kConnected) == 2; }, 60000))
        << m_agent->Output().toStdString();
    std::cout << "[ measured ] agent connected again " << clock.elapsed() << " ms after the server was running"
              << std::endl;
    m_server = std::move(again);

    const farmtest::RunResult submit = Submit(Scene(1));
    ASSERT_TRUE(submit.finished);
    EXPECT_EQ(submit.exitCode, 0) << submit.standardOutput.toStdString() << submit.standardError.toStdString();
    EXPECT_TRUE(submit.standardOutput.contains("All 1 task(s) completed")) << submit.standardOutput.toStdString();
}

// Measured before: every session's folder, textures and partial pictures stayed for ever.
TEST_F(AgentResilienceE2E, TheWorkspaceKeepsOnlyTheCurrentSession) {
    const QString workspace = m_root.filePath("workspace");
    StartAgent({"--workspace", workspace});
    const QString scene = Scene(1);
    const QDir data(workspace + "/agent_data");
    const auto sessionFolders = [&] {
        return data.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    };
    for (int job = 1; job <= 3; ++job) {
        SCOPED_TRACE(job);
        const farmtest::RunResult submit = Submit(scene);
        ASSERT_TRUE(submit.finished);
        ASSERT_EQ(submit.exitCode, 0) << submit.standardOutput.toStdString() << submit.standardError.toStdString();
        EXPECT_LE(sessionFolders().size(), 1) << sessionFolders().join(", ").toStdString();
    }
    EXPECT_LE(data.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2)
        << "a session folder and its lock at most: "
        << data.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(", ").toStdString();
}

}  // namespace
