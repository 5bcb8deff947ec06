// The server object's life: launch report, the exit handshake, shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <chrono>
#include <future>
#include <vector>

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

// Fills every free descriptor below a tight limit, then frees exactly one: this process, and
// the server in it, can open one more. *saved gets the limit to restore; the fillers are
// returned (empty when the limit could not be set).
std::vector<int> LeaveOneDescriptor(rlimit* saved) {
    constexpr rlim_t kTightLimit = 1024;
    std::vector<int> fillers;
    if (getrlimit(RLIMIT_NOFILE, saved) != 0) return fillers;
    rlimit tight = *saved;
    tight.rlim_cur = kTightLimit;
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (!fillers.empty()) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    return fillers;
}

// Closes the fillers and restores the limit.
bool RestoreDescriptors(std::vector<int>* fillers, const rlimit& saved) {
    for (int fd : *fillers) ::close(fd);
    fillers->clear();
    return setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

TEST_F(LifecycleTest, AcceptorKeepsListeningWhenDescriptorsRunOut) {
    StartServer();
    auto first = Client(QStringLiteral("first"));
    ASSERT_TRUE(WaitForLog(QStringLiteral("first (")));
    // Opened now: reading it later needs no new descriptor.
    QFile log(m_dir.path() + QStringLiteral("/logs/") +
              QStringLiteral("log_%1.txt")
                  .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The next client socket takes the one descriptor left and the server's accept finds none.
    rlimit saved{};
    std::vector<int> fillers = LeaveOneDescriptor(&saved);
    ASSERT_FALSE(fillers.empty());

    farmtest::TestPeer starved;
    const bool connected = starved.Connect(m_port);
    const bool refused = farmtest::WaitUntil([&] {
        log.seek(0);
        return log.readAll().contains("Failed to acceptclient connection");
    });
    ASSERT_TRUE(RestoreDescriptors(&fillers, saved));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(starved.Handshake(QStringLiteral("starved")))
        << "accepted once descriptors are free";
    auto later = Client(QStringLiteral("later"));
    EXPECT_TRUE(later->Sync());
    EXPECT_TRUE(first->Sync());
}

// A flood at the descriptor limit: the server can hold one connection at a time, and every
// connection it takes in ends at once (its peer has shut down its side), so its accepts succeed
// between the pauses. The shortage lasts the whole flood; it is said when it starts and then
// once a housekeeping period with a count, never once a pause.
TEST_F(LifecycleTest, ALastingDescriptorShortageIsLoggedOncePerPeriodWithACount) {
    constexpr int kPeriodMs = 50;
    constexpr int kPauseMs = 1;
    constexpr int kFlood = 400;
    m_server.reset(new NetServerImpl(0, m_dir.path(), true, true));
    m_server->m_stallCheckMs = kPeriodMs;
    m_server->m_acceptPauseMs = kPauseMs;
    ASSERT_TRUE(m_server->Start());
    m_server->WaitForLaunch();
    ASSERT_EQ(m_server->LaunchStatus(), fhnr::Launched);
    m_port = m_server->ListeningPort();
    // The log file is opened by its first record: before the limit is reached.
    auto first = Client(QStringLiteral("first"));
    ASSERT_TRUE(WaitForLog(QStringLiteral("first (")));

    // The flood's sockets exist before the limit is reached: connecting needs no descriptor.
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(flood.back(), 0);
    }
    rlimit saved{};
    std::vector<int> fillers = LeaveOneDescriptor(&saved);
    ASSERT_FALSE(fillers.empty());

    const auto started = std::chrono::steady_clock::now();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    bool connected = true;
    for (int fd : flood) {
        connected = connected &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::shutdown(fd, SHUT_WR) == 0;
    }
    // Each ends when the server has taken it in and closed it. Its socket stays open here
    // until all have ended: closing it would give the server a descriptor.
    std::size_t ended = 0;
    const bool drained = farmtest::WaitUntil(
        [&] {
            char byte = 0;
            while (ended < flood.size() && ::recv(flood[ended], &byte, 1, MSG_DONTWAIT) == 0)
                ++ended;
            return ended == flood.size();
        },
        120000);
    ASSERT_TRUE(RestoreDescriptors(&fillers, saved));
    for (int fd : flood) ::close(fd);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(drained);
    EXPECT_TRUE(Client(QStringLiteral("after"))->Sync()) << "the server serves again";

    const QString log = LogText();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The first record, then at most one a housekeeping run (one more for a timer that fired
    // late and caught up).
    const int periods = static_cast<int>(elapsed / std::chrono::milliseconds(kPeriodMs));
    const int most = periods + 3;
    const int paused = static_cast<int>(log.count("No descriptors left - accepting paused"));
    const int failed = static_cast<int>(log.count(
        "LM_ERROR, internal, , , Failed to acceptclient connection: Too many open files"));
    EXPECT_GE(paused, 1);
    EXPECT_LE(paused, most) << periods << " periods";
    EXPECT_EQ(failed, paused) << "each warning has its error record";
    // The records after the first count the pauses they stand for.
    const QRegularExpression counted(
        QStringLiteral("accepting paused (\\d+) more times since the last record"));
    int pauses = 1;
    for (auto match = counted.globalMatch(log); match.hasNext();)
        pauses += match.next().captured(1).toInt();
    EXPECT_GT(pauses, paused) << "several pauses a record";
}

}  // namespace
