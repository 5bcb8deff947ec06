// The server object's life: launch report, the exit handshake, shutdown.
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ServerFixture.h"

namespace {

using namespace std::chrono_literals;

class LifecycleTest : public ServerFixture {};

TEST_F(LifecycleTest, LaunchesOnAnOsChosenPortAndAcceptsConnections) {
    StartServer();
    auto client = Client();
    EXPECT_TRUE(client->Sync());
}

TEST_F(LifecycleTest, PortInUseGivesLaunchFailedAndAShutdownThatCompletes) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    m_server.reset(new NetServerImpl(ntohs(address.sin_port), m_dir.path(), true, true));
    ASSERT_TRUE(m_server->Start());
    m_server->WaitForLaunch();
    EXPECT_EQ(m_server->LaunchStatus(), fhnr::LaunchFailed);
    EXPECT_TRUE(WaitForLog(QStringLiteral("LM_ERROR, internal, , , Unable to start ClientAcceptor")));

    auto shutdown = std::async(std::launch::async, [this] { m_server->Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(10s), std::future_status::ready);
    ::close(holder);
}

TEST_F(LifecycleTest, TerminateBeforeWaitForExitIsNotLost) {
    StartServer();
    m_server->Terminate();
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    EXPECT_EQ(wait.wait_for(10s), std::future_status::ready);
}

TEST_F(LifecycleTest, LaunchReportNeverEndsWaitForExit) {
    m_server.reset(new NetServerImpl(0, m_dir.path(), true, true));
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    m_server->ServerLaunchCompleted(fhnr::Launched);
    m_server->WaitForLaunch();
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    m_server->Terminate();
    EXPECT_EQ(wait.wait_for(10s), std::future_status::ready);
}

TEST_F(LifecycleTest, ServerTerminateFromLoopbackEndsWaitForExit) {
    StartServer();
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    auto client = Client();
    ASSERT_TRUE(client->Send(fhnr::SERVER_TERMINATE));
    EXPECT_EQ(wait.wait_for(10s), std::future_status::ready);
}

TEST_F(LifecycleTest, ClosingTheHostApplicationConnectionTerminates) {
    StartServer();
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    auto host = Client(QStringLiteral("host"));
    ASSERT_TRUE(host->Send(fhnr::SERVER_HOSTAPPCONNECTION));
    ASSERT_TRUE(host->Sync());
    auto other = Client(QStringLiteral("other"));
    other->Close();
    EXPECT_TRUE(WaitForLog(QStringLiteral("other (")));
    host->Close();
    EXPECT_EQ(wait.wait_for(10s), std::future_status::ready);
}

TEST_F(LifecycleTest, ShutdownClosesConnectionsAndRunsOnce) {
    StartServer();
    auto client = Client();
    auto shutdown = std::async(std::launch::async, [this] { m_server->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(HasServerLog()) << "shutdown stops the global log as its last step";

    // A second Shutdown and the destructor do nothing more.
    auto log = new ServerLog(m_dir.path() + QStringLiteral("/again/"));
    log->SetEcho(nullptr);
    delete SetGlobalServerLog(log);
    m_server->Shutdown();
    m_server.reset();
    EXPECT_TRUE(HasServerLog()) << "a later log is not stopped by a finished server";
}

}  // namespace
