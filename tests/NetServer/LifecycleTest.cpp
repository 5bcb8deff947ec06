// The server object's life: launch report, the exit handshake, shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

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
    EXPECT_TRUE(
        WaitForLog(QStringLiteral("LM_ERROR, internal, , , Unable to start ClientAcceptor")));

    auto shutdown = std::async(std::launch::async, [this] { m_server->Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(30s), std::future_status::ready);
    ::close(holder);
}

TEST_F(LifecycleTest, TerminateBeforeWaitForExitIsNotLost) {
    StartServer();
    m_server->Terminate();
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    EXPECT_EQ(wait.wait_for(30s), std::future_status::ready);
}

TEST_F(LifecycleTest, LaunchReportNeverEndsWaitForExit) {
    m_server.reset(new NetServerImpl(0, m_dir.path(), true, true));
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    m_server->ServerLaunchCompleted(fhnr::Launched);
    m_server->WaitForLaunch();
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    m_server->Terminate();
    EXPECT_EQ(wait.wait_for(30s), std::future_status::ready);
}

TEST_F(LifecycleTest, ServerTerminateFromLoopbackEndsWaitForExit) {
    StartServer();
    auto wait = std::async(std::launch::async, [this] { m_server->WaitForExit(); });
    auto client = Client();
    ASSERT_TRUE(client->Send(fhnr::SERVER_TERMINATE));
    EXPECT_EQ(wait.wait_for(30s), std::future_status::ready);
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
    EXPECT_EQ(wait.wait_for(30s), std::future_status::ready);
}

TEST_F(LifecycleTest, ShutdownClosesConnectionsAndRunsOnce) {
    StartServer();
    auto client = Client();
    auto shutdown = std::async(std::launch::async, [this] { m_server->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(HasServerLog()) << "shutdown stops the global log as its last step";

    // A second Shutdown and the destructor do nothing more.
    farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/again/"));
    m_server->Shutdown();
    m_server.reset();
    EXPECT_TRUE(HasServerLog()) << "a later log is not stopped by a finished server";
}

}  // namespace

namespace {

TEST_F(LifecycleTest, AcceptorKeepsListeningWhenDescriptorsRunOut) {
    StartServer();
    auto first = Client(QStringLiteral("first"));
    ASSERT_TRUE(WaitForLog(QStringLiteral("first (")));
    // Opened now: reading it later needs no new descriptor.
    QFile log(m_dir.path() + QStringLiteral("/logs/") +
              QStringLiteral("log_%1.txt")
                  .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every free descriptor below a tight limit, then free exactly one: the next client
    // socket takes it and the server's accept finds none.
    rlimit tight = saved;
    tight.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();

    farmtest::TestPeer starved;
    const bool connected = starved.Connect(m_port);
    const bool refused = farmtest::WaitUntil([&] {
        log.seek(0);
        return log.readAll().contains("Failed to acceptclient connection");
    });
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(starved.Handshake(QStringLiteral("starved")))
        << "accepted once descriptors are free";
    auto later = Client(QStringLiteral("later"));
    EXPECT_TRUE(later->Sync());
    EXPECT_TRUE(first->Sync());
}

}  // namespace
