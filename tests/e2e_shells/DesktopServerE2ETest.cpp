// The desktop server as a real process: it accepts connections, is found by discovery,
// refuses a second instance, ends with exit code 0 on SERVER_TERMINATE from loopback and on
// SIGTERM, writes its daily log and its --log file, and reports a busy port with a non-zero exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <memory>

#include "FarmTestSupport/TestSupport.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerBrowser.h"

using farmtest::IsolatedEnvironment;
using farmtest::ProgramRun;
using farmtest::RunProgram;

namespace {

const QByteArray kRunning = " Server running ... ";

QString ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString TodaysLog(const QString& workDir) {
    return workDir + QStringLiteral("/logs/log_") +
           QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt");
}

class DesktopServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_env = IsolatedEnvironment(m_root.path());
        m_workDir = m_env.value(QStringLiteral("JOBHUB_WORKDIR"));
        m_port = farmtest::FreePort();
        m_discoveryPort = farmtest::FreePort();
    }
    bool StartServer(const QStringList& extra = {}) { return StartServer(m_server, extra); }
    bool StartServer(ProgramRun& server, const QStringList& extra) {
        QStringList arguments{
            QStringLiteral("--port"),          QString::number(m_port),
            QStringLiteral("--discoveryport"), QString::number(m_discoveryPort),
            QStringLiteral("--log"),           m_root.filePath(QStringLiteral("print.log"))};
        arguments += extra;
        return server.Start(QStringLiteral("JobHubServer"), arguments, m_env) &&
               server.WaitForOutput(kRunning, 20000);
    }

    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_workDir;
    quint16 m_port = 0;
    quint16 m_discoveryPort = 0;
    ProgramRun m_server;
};

struct Found {
    std::atomic<int> port{0};
};

void OnServerFound(const char*, const char*, unsigned short port, int status, void* context) {
    if (status == fhnr::ServerBrowser::ServerFound) static_cast<Found*>(context)->port = port;
}

TEST_F(DesktopServerE2E, ServesUntilTerminatedFromLoopbackAndLogsItsLife) {
    ASSERT_TRUE(StartServer()) << m_server.Output().toStdString();

    // A client connects.
    fhnr::Connection::ConnectionError error = fhnr::Connection::NoError;
    std::unique_ptr<fhnr::Connection> connection(
        fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), m_port, &error, 5000));
    ASSERT_TRUE(connection) << "error " << error;

    // Discovery finds it on the discovery port.
    Found found;
    std::unique_ptr<fhnr::ServerBrowser> browser(fhnr::ServerBrowser::Create());
    browser->SetDiscoveryPort(m_discoveryPort);
    browser->SetQueryInterval(100);
    ASSERT_EQ(browser->Start(OnServerFound, &found), 0);
    EXPECT_TRUE(farmtest::WaitUntil([&] { return found.port == m_port; }));
    browser->Stop();

    // A second instance refuses to start; the option it was given with a typo is named first.
    const farmtest::RunResult second = RunProgram(
        QStringLiteral("JobHubServer"),
        {QStringLiteral("--prot"), QStringLiteral("25140"), QStringLiteral("--port"),
         QString::number(farmtest::FreePort())},
        m_env, 20000);
    EXPECT_TRUE(second.finished);
    EXPECT_NE(second.exitCode, 0);
    EXPECT_TRUE(second.standardError.contains("Server already running."));
    EXPECT_TRUE(second.standardError.startsWith(
        "JobHubServer: ignoring unknown option --prot (see --help)\n"))
        << second.standardError.toStdString();

    // SERVER_TERMINATE from loopback ends the process with exit code 0.
    ASSERT_TRUE(connection->TerminateServer());
    int exitCode = -1;
    ASSERT_TRUE(m_server.WaitForExit(&exitCode, 30000));
    EXPECT_EQ(exitCode, 0) << m_server.Output().toStdString();

    const QString log = ReadFile(TodaysLog(m_workDir));
    EXPECT_TRUE(
        log.contains(QStringLiteral("LM_STARTUP, ServerLog, , , Tessaril Network Rendering "
                                    "Server - start log")));
    EXPECT_TRUE(log.contains(QStringLiteral("LM_STARTUP, ServerLog, , , stop log")));
    EXPECT_LT(log.indexOf(QStringLiteral("start log")),
              log.lastIndexOf(QStringLiteral("stop log")));

    const QString printed = ReadFile(m_root.filePath(QStringLiteral("print.log")));
    EXPECT_TRUE(printed.contains(QStringLiteral("] :     port number      : %1 ").arg(m_port)));
    EXPECT_FALSE(printed.contains(QStringLiteral("Server running")));
    EXPECT_TRUE(QFile::exists(m_workDir + QStringLiteral("/Server_Settings.fhx")));
}

TEST_F(DesktopServerE2E, TerminationSignalsActAsQuit) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        ProgramRun server;
        ASSERT_TRUE(StartServer(server, {QStringLiteral("--local")}))
            << server.Output().toStdString();
        ASSERT_EQ(::kill(pid_t(server.Pid()), signo), 0);
        int exitCode = -1;
        ASSERT_TRUE(server.WaitForExit(&exitCode, 30000));
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(ReadFile(TodaysLog(m_workDir)).endsWith(QStringLiteral("stop log\r\n")));
    }
}

TEST_F(DesktopServerE2E, ABusyPortEndsTheProgramWithAnErrorAndExitCode) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    const farmtest::RunResult run =
        RunProgram(QStringLiteral("JobHubServer"),
                   {QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--local")},
                   m_env, 30000);
    ::close(blocker);
    EXPECT_TRUE(run.finished);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(
        ReadFile(TodaysLog(m_workDir))
            .contains(QStringLiteral("Failed to start a new server - possibly another server "
                                     "is running or the port '%1' is used")
                          .arg(m_port)));
}

TEST_F(DesktopServerE2E, HelpPrintsTheUsageAndExitsWithZero) {
    for (const char* option : {"--help", "-?"}) {
        SCOPED_TRACE(option);
        const farmtest::RunResult run =
            RunProgram(QStringLiteral("JobHubServer"), {QString::fromLatin1(option)}, m_env, 20000);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.standardOutput.startsWith("Usage: JobHubServer "))
            << run.standardOutput.toStdString();
        EXPECT_TRUE(run.standardOutput.contains("--discoveryport"));
        EXPECT_FALSE(QFile::exists(TodaysLog(m_workDir))) << "no server was created";
    }
}

}  // namespace
