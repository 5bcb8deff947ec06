// The service as a real process under the platform's service layer: install, start (running,
// the port accepts connections), query, stop (stopped, process gone, queue documents saved,
// settings written meanwhile kept), remove; a missing program; the desktop server and the
// service exclude each other.
//
// A started service inherits this process's environment, so each test points HOME, the XDG
// folders, the working folder and the guard name of this process at its own temporary folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <memory>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/ServerSettings.h"
#include "Platform/ProcessProbe.h"
#include "Platform/ServiceManager.h"
#include "fhnr/Client.h"
#include "fhnr/Connection.h"
#include "fhnr/MessageCodes.h"

using namespace platform;
using farmtest::ProgramRun;

namespace {

const QString kServiceName = QStringLiteral("Tessaril Network Rendering Server");

class ServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_env = farmtest::IsolatedEnvironment(m_root.path());
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "JOBHUB_WORKDIR", "JOBHUB_GUARD_NAME"})
            qputenv(name, m_env.value(QLatin1String(name)).toLocal8Bit());
        m_workDir = m_env.value(QStringLiteral("JOBHUB_WORKDIR"));
        m_port = farmtest::FreePort();
        ServerSettings settings;
        settings.Load(m_workDir);
        ASSERT_TRUE(settings.SetPort(m_port));
        ASSERT_TRUE(settings.Save());
        m_manager.m_minPollMs = 20;
        m_manager.m_maxPollMs = 100;
    }
    void TearDown() override {
        if (m_manager.ServiceIsRunning(kServiceName)) m_manager.StopLocalService(kServiceName);
    }
    QString ServiceProgram() const {
        return farmtest::ProgramFolder() + QStringLiteral("/JobHubService");
    }
    // Everything the server logs wrote (for failure messages).
    std::string ServerLogText() const {
        QString text;
        const QDir logs(m_workDir + QStringLiteral("/logs"));
        for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")})) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
        }
        return text.toStdString();
    }
    bool Connects() {
        std::unique_ptr<fhnr::Connection> connection(
            fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), m_port, nullptr, 5000));
        return connection != nullptr;
    }

    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_workDir;
    quint16 m_port = 0;
    ServiceManager m_manager{m_root.filePath(QStringLiteral("config/Fernhollows/services"))};
};

TEST_F(ServiceE2E, InstallStartQueryStopRemove) {
    ASSERT_TRUE(m_manager.CanManageServices());
    ASSERT_EQ(m_manager.InstallLocalService(kServiceName, ServiceProgram(),
                                            "Fernhollows Tessaril server for network rendering."),
              0u);
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);
    ServiceStatus status;
    ASSERT_EQ(m_manager.QueryServiceStatus(kServiceName, &status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_RUNNING);
    EXPECT_EQ(status.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_EQ(ProcessExecutableName(status.processId), QStringLiteral("JobHubService"));
    EXPECT_TRUE(Connects());

    const pid_t pid = status.processId;
    ASSERT_EQ(m_manager.StopLocalService(kServiceName), 0u);
    ASSERT_EQ(m_manager.QueryServiceStatus(kServiceName, &status), 0u);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_TRUE(farmtest::WaitUntil([&] { return !IsProcessAlive(pid); }));
    EXPECT_FALSE(Connects());

    // Stopped means the guard is free: the service starts again at once.
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);
    EXPECT_TRUE(Connects());
    ASSERT_EQ(m_manager.StopLocalService(kServiceName), 0u);

    ASSERT_EQ(m_manager.RemoveLocalService(kServiceName), 0u);
    EXPECT_FALSE(m_manager.ServiceExists(kServiceName));
}

TEST_F(ServiceE2E, ATaskRunningAtStopIsSavedAsPendingAndRunsAgainAfterARestart) {
    const QString agentType = QStringLiteral("tesrender");
    ASSERT_EQ(m_manager.InstallLocalService(kServiceName, ServiceProgram(), ""), 0u);
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);

    // A client submits one task; a test agent of the matching type receives it.
    auto agent = std::make_unique<farmtest::TestPeer>();
    ASSERT_TRUE(agent->Connect(m_port));
    ASSERT_TRUE(agent->RegisterAgent(QStringLiteral("agent"), agentType));
    const fhnr::Uuid task = farmtest::SubmitOneTask(m_port, agentType, "stop");
    ASSERT_FALSE(task.isNull());
    fhnr::Packet execute;
    ASSERT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute, 20000));
    EXPECT_EQ(execute.header.taskID, task);

    // Stop while the task runs: the agent is told to cancel, the service reports STOPPED.
    ASSERT_EQ(m_manager.StopLocalService(kServiceName), 0u);
    EXPECT_TRUE(agent->WaitFor(fhnr::AGENT_CMD_CANCELTASK, nullptr, 20000));
    agent.reset();
    QFile active(m_workDir + QStringLiteral("/Server_Active_Queue.fhx"));
    ASSERT_TRUE(active.open(QIODevice::ReadOnly));
    const QByteArray document = active.readAll();
    EXPECT_TRUE(document.contains(task.toString().toUtf8())) << document.toStdString();
    EXPECT_TRUE(document.contains("\"Pending\"")) << document.toStdString();

    // After a restart the task waits in the pending queue (paused until an administrator
    // resumes it); resumed, it goes to an agent again.
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);
    farmtest::TestPeer again;
    ASSERT_TRUE(again.Connect(m_port));
    ASSERT_TRUE(again.RegisterAgent(QStringLiteral("agent"), agentType));
    std::unique_ptr<fhnr::Connection> admin(
        fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), m_port, nullptr, 5000));
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->PauseTask(task, false));
    ASSERT_TRUE(again.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &execute, 20000)) << ServerLogText();
    EXPECT_EQ(execute.header.taskID, task);
    admin.reset();
    EXPECT_EQ(m_manager.StopLocalService(kServiceName), 0u);
}

// Measured before: the service's stop wrote back the port and language it had loaded, so a
// port or language chosen in the console's Preferences while it ran was lost.
TEST_F(ServiceE2E, APortAndLanguageWrittenWhileTheServiceRunsSurviveItsStop) {
    ASSERT_EQ(m_manager.InstallLocalService(kServiceName, ServiceProgram(), ""), 0u);
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);
    ASSERT_TRUE(Connects());

    const quint16 chosen = farmtest::FreePort();
    {
        ServerSettings console;
        console.Load(m_workDir);
        ASSERT_TRUE(console.SetPort(chosen));
        console.SetLanguage(QStringLiteral("german"));
        ASSERT_TRUE(console.Save());
    }
    ASSERT_EQ(m_manager.StopLocalService(kServiceName), 0u);
    ServerSettings stored;
    stored.Load(m_workDir);
    EXPECT_EQ(stored.Port(), chosen) << ServerLogText();
    EXPECT_EQ(stored.Language(), QStringLiteral("german"));

    // Started again, the service listens on the chosen port.
    m_port = chosen;
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);
    EXPECT_TRUE(Connects());
    EXPECT_EQ(m_manager.StopLocalService(kServiceName), 0u);
}

TEST_F(ServiceE2E, StartingAMissingProgramGivesFileNotFound) {
    ASSERT_EQ(m_manager.InstallLocalService(kServiceName, m_root.filePath("JobHubService"), ""),
              0u);
    EXPECT_EQ(m_manager.StartLocalService(kServiceName), kErrorFileNotFound);
    EXPECT_FALSE(m_manager.ServiceIsRunning(kServiceName));
}

TEST_F(ServiceE2E, DesktopServerAndServiceRefuseToRunTogether) {
    ASSERT_EQ(m_manager.InstallLocalService(kServiceName, ServiceProgram(), ""), 0u);

    // Desktop server first: the service ends at once and never reports running.
    {
        ProgramRun desktop;
        ASSERT_TRUE(desktop.Start(QStringLiteral("JobHubServer"),
                                  {QStringLiteral("--local"), QStringLiteral("--testing")}, m_env));
        ASSERT_TRUE(desktop.WaitForOutput(" Server running ... ", 20000));
        EXPECT_NE(m_manager.StartLocalService(kServiceName), 0u);
        EXPECT_FALSE(m_manager.ServiceIsRunning(kServiceName));
        EXPECT_TRUE(Connects()) << "the desktop server still serves";
        ASSERT_EQ(::kill(pid_t(desktop.Pid()), SIGTERM), 0);
        int exitCode = -1;
        ASSERT_TRUE(desktop.WaitForExit(&exitCode, 30000));
        EXPECT_EQ(exitCode, 0);
    }

    // Service first: the desktop server refuses.
    ASSERT_EQ(m_manager.StartLocalService(kServiceName), 0u);
    const farmtest::RunResult desktop = farmtest::RunProgram(
        QStringLiteral("JobHubServer"),
        {QStringLiteral("--port"), QString::number(farmtest::FreePort())}, m_env, 20000);
    EXPECT_TRUE(desktop.finished);
    EXPECT_NE(desktop.exitCode, 0);
    EXPECT_TRUE(desktop.standardError.contains("Server already running."));
    EXPECT_TRUE(m_manager.ServiceIsRunning(kServiceName));
    EXPECT_EQ(m_manager.StopLocalService(kServiceName), 0u);
}

}  // namespace
