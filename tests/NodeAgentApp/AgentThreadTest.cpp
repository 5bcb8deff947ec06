// The connection thread against the real desktop server (connect, stop, a lost server that
// comes back) and against a stub that refuses the protocol version; a server that is not there
// yet, and the run without a host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <thread>

#include "FarmTestSupport/TestSupport.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgentApp/AgentThread.h"
#include "fhnr/Agent.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/PacketHeader.h"

namespace {

// Collects the agent log lines on a thread of its own (AgentLog posts "WriteToLog").
class LogCapture : public QObject {
    Q_OBJECT
public:
    // Returns a copy made under the lock, because the log thread may append while the test reads.
    QStringList Lines() {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // Counts lines, not occurrences: a line holding the text twice adds one. The text may be any
    // part of a line, so callers can leave out the varying end.
    int Count(const QString& text) {
        QMutexLocker lock(&m_mutex);
        int n = 0;
        for (const QString& line : m_lines) n += line.contains(text) ? 1 : 0;
        return n;
    }
public slots:
    // Runs on the log thread, some time after the line was printed. A test that expects a line
    // must wait for it with WaitUntil before it relies on a count.
    void WriteToLog(QString line, QColor) {
        QMutexLocker lock(&m_mutex);
        m_lines << line;
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};

// Stands in for the real agent so that a test can see how often the connection thread ends the
// agent's work.
class CountingAgent : public fhnr::Agent {
public:
    QString GetDataType() override { return QStringLiteral("NodeAgent:3.0.test-stub"); }
    unsigned Terminate() override {
        // Counted before the call is forwarded to the base class, whose own ending still takes
        // place. The counter is atomic because the test reads it while the connection thread may
        // be running.
        ++terminated;
        return fhnr::Agent::Terminate();
    }
    unsigned ExecuteTask(const fhnr::Uuid&, const void*, std::uint32_t, const QString&) override { return 2; }
    std::atomic<int> terminated{0};
};

// Answers every CLIENT_CONNECT with CLIENT_CONNECT_REFUSED.
class RefusingServer {
public:
    // The zeroed address leaves the port at 0, which makes the system pick a free one, and
    // getsockname then reads it back. The socket listens before the constructor returns, so a
    // client can connect at once even if the thread has not reached accept yet.
    RefusingServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, since Serve uses the socket at once.
        m_thread = std::thread([this] { Serve(); });
    }
    // The shutdown wakes the thread blocked in accept, which then fails and lets Serve return; on
    // Linux, closing the descriptor alone would not wake it, and join would hang. The join also
    // waits for a client still being served to close its end.
    ~RefusingServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

private:
    // Serves one client at a time until accept fails.
    void Serve() {
        for (;;) {
            const int peer = ::accept(m_fd, nullptr, nullptr);
            if (peer < 0) return;
            // Counted on accept, before a byte is read, so the number stands for connection
            // attempts and not for complete requests.
            ++m_accepted;
            char header[fhnr::PacketHeader::kSize];
            std::size_t got = 0;
            // TCP may deliver the header in pieces, so this reads on until its full size is there
            // or the peer is gone. The content is not looked at: the answer is the same whatever
            // was sent.
            while (got < sizeof header) {
                const ssize_t n = ::recv(peer, header + got, sizeof header - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // MSG_NOSIGNAL makes sending to a client that has already gone return an error instead
            // of raising SIGPIPE, which would end the whole test program.
            const QByteArray refusal = fhnr::PacketHeader(fhnr::CLIENT_CONNECT_REFUSED).ToBytes();
            ::send(peer, refusal.constData(), static_cast<std::size_t>(refusal.size()), MSG_NOSIGNAL);
            // Reads until the client closes. Closing the socket with unread data would reset the
            // connection, and the client could lose the refusal before reading it.
            char rest[256];
            while (::recv(peer, rest, sizeof rest, 0) > 0) {
            }
            ::close(peer);
        }
    }
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// Three threads meet here: the test itself, the connection thread under test, and one whose event
// loop receives the log lines. What they share is guarded by a mutex or atomic.
class AgentThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logThread.start();
        // Posted log calls are delivered by the event loop of the thread the object lives in, so
        // lines arrive even while the test thread is blocked.
        m_log.moveToThread(&m_logThread);
        AgentLog::Instance()->SetWindow(&m_log);
        m_thread = std::make_unique<AgentThread>(&m_agent, nullptr);
        // Short by default; tests that depend on the budget set their own before Start.
        m_thread->SetBudget(kBudgetMs);
        m_thread->SetTraceFile(QString());
        // The direct connection runs the lambda in the thread that emits the status, so each one
        // is recorded at once and in order. A queued one would wait for the event loop of the
        // thread that m_thread belongs to. This is also why the list needs its mutex.
        QObject::connect(m_thread.get(), &AgentThread::AgentStatusChanged, m_thread.get(),
                         [this](int status) {
                             QMutexLocker lock(&m_statusMutex);
                             m_statuses << status;
                         },
                         Qt::DirectConnection);
    }
    // The order matters: the connection thread goes first, while the log and the status list it
    // uses still exist. Then the log lets go of its window, and only after that does the log
    // thread end, with wait() making sure that nothing uses m_log when the fixture is destroyed.
    void TearDown() override {
        m_thread.reset();
        AgentLog::Release();
        m_logThread.quit();
        m_logThread.wait();
        if (m_serverStarted) {
            m_server.Kill();
        }
    }
    QList<int> Statuses() {
        QMutexLocker lock(&m_statusMutex);
        return m_statuses;
    }
    void StartServer() { StartServerOn(m_server, farmtest::FreePort()); }
    // Takes the port as an argument so that a test can bring a server back on the port the agent
    // keeps trying. It returns only after the server has reported that it runs, so a first attempt
    // to connect does not come too early.
    void StartServerOn(farmtest::ProgramRun& server, std::uint16_t port) {
        ASSERT_TRUE(m_root.isValid());
        m_port = port;
        ASSERT_TRUE(server.Start(QStringLiteral("JobHubServer"),
                                   {"--port", QString::number(m_port), "--discoveryport",
                                    QString::number(farmtest::FreePort()), "--local", "--testing"},
                                   farmtest::IsolatedEnvironment(m_root.path())));
        ASSERT_TRUE(server.WaitForOutput(" Server running ... ", 20000)) << server.Output().toStdString();
        m_serverStarted = true;
    }
    bool WaitFinished(int timeoutMs = 15000) {
        return farmtest::WaitUntil([this] { return m_thread->isFinished(); }, timeoutMs);
    }

    static constexpr int kBudgetMs = 600;
    QThread m_logThread;
    LogCapture m_log;
    CountingAgent m_agent;
    // Holds a pointer to m_agent and is declared after it, so it is also destroyed before it.
    std::unique_ptr<AgentThread> m_thread;
    QMutex m_statusMutex;
    QList<int> m_statuses;
    QTemporaryDir m_root;
    std::uint16_t m_port = 0;
    farmtest::ProgramRun m_server;
    bool m_serverStarted = false;
};

TEST_F(AgentThreadTest, StopEndsTheRunAsDisconnectedAndTerminatesTheAgent) {
    StartServer();
    m_thread->SetServer(QStringLiteral("127.0.0.1"), m_port);
    m_thread->Start();
    ASSERT_TRUE(farmtest::WaitUntil([this] { return Statuses().contains(AgentThread::Connected); }, 10000));
    // Waited for separately, so the test does not depend on whether the status or the connection
    // becomes visible first.
    ASSERT_TRUE(farmtest::WaitUntil([this] { return m_thread->GetConnection() != nullptr; }));
    EXPECT_EQ(m_thread->GetServerString(), QStringLiteral("127.0.0.1:%1").arg(m_port));
    m_thread->StopAgent();
    ASSERT_TRUE(WaitFinished());
    // Comparing the whole list also proves that a requested stop is not followed by an attempt to
    // reconnect.
    EXPECT_EQ(Statuses(), (QList<int>{AgentThread::Connected, AgentThread::Disconnected}));
    EXPECT_EQ(m_thread->ExitCode(), 0);
    EXPECT_EQ(m_agent.terminated.load(), 1);
    EXPECT_EQ(m_thread->GetConnection(), nullptr);
    // This line is printed at the end of the run. Once it has arrived, the earlier lines are there
    // too, so the counts below need no waiting.
    ASSERT_TRUE(farmtest::WaitUntil([this] { return m_log.Count("Agent disconnected from 127.0.0.1") == 1; }));
    EXPECT_EQ(m_log.Count(QStringLiteral("Attempting to connect to server on 127.0.0.1:%1").arg(m_port)), 1);
    EXPECT_EQ(m_log.Count(QStringLiteral("Successfully connected to server : 127.0.0.1:%1").arg(m_port)), 1);
}

TEST_F(AgentThreadTest, ALostServerIsTriedAgainUntilItIsBack) {
    StartServer();
    m_thread->SetRetryDelays(50, 400);
    m_thread->SetServer(QStringLiteral("127.0.0.1"), m_port);
    m_thread->Start();
    ASSERT_TRUE(farmtest::WaitUntil([this] { return Statuses().contains(AgentThread::Connected); }, 10000));
    m_server.Kill();
    // Three of these show that the thread goes on after failed attempts and does not give up after
    // the first.
    ASSERT_TRUE(farmtest::WaitUntil([this] { return Statuses().count(AgentThread::Reconnecting) >= 3; }, 20000));
    EXPECT_TRUE(m_thread->isRunning());
    EXPECT_EQ(m_agent.terminated.load(), 1) << "the lost link ends the agent's work at once";

    farmtest::ProgramRun again;
    StartServerOn(again, m_port);  // the same server comes back
    ASSERT_TRUE(farmtest::WaitUntil([this] { return Statuses().count(AgentThread::Connected) == 2; }, 20000));
    m_thread->StopAgent();
    ASSERT_TRUE(WaitFinished());
    const QList<int> statuses = Statuses();
    // How many Reconnecting entries lie in between depends on how long the server takes to start,
    // so only both ends of the list are compared.
    EXPECT_EQ(statuses.mid(0, 3),
              (QList<int>{AgentThread::Connected, AgentThread::Disconnected, AgentThread::Reconnecting}));
    EXPECT_EQ(statuses.mid(statuses.size() - 2), (QList<int>{AgentThread::Connected, AgentThread::Disconnected}));
    EXPECT_FALSE(statuses.contains(AgentThread::Failed));
    EXPECT_EQ(m_thread->ExitCode(), 0);
    ASSERT_TRUE(farmtest::WaitUntil(
        [this] { return m_log.Count(QStringLiteral("Connection to server 127.0.0.1:%1 lost").arg(m_port)) == 1; }));
    EXPECT_EQ(m_log.Count("Attempting to connect"), 2) << "once at the start, once for the outage";
    EXPECT_EQ(m_log.Count(QStringLiteral("Successfully connected to server : 127.0.0.1:%1").arg(m_port)), 2);
}

TEST_F(AgentThreadTest, ARefusedVersionEndsTheRunAtOnce) {
    RefusingServer refusing;
    // Longer than the 4000 ms limit below, so a run that sat out its budget after the refusal
    // would fail the test.
    m_thread->SetBudget(5000);
    m_thread->SetServer(QStringLiteral("127.0.0.1"), refusing.Port());
    QElapsedTimer clock;
    clock.start();
    m_thread->Start();
    ASSERT_TRUE(WaitFinished());
    EXPECT_LT(clock.elapsed(), 4000) << "no waiting out the budget after a refusal";
    EXPECT_EQ(Statuses(), (QList<int>{AgentThread::Refused}));
    EXPECT_EQ(m_thread->ExitCode(), -1);
    EXPECT_EQ(refusing.Accepted(), 1) << "no further attempt in this run";
    EXPECT_EQ(m_agent.terminated.load(), 1);
    ASSERT_TRUE(farmtest::WaitUntil([this] {
        return m_log.Count("Server reports incompatible Network Rendering versions and refused connection.") == 1;
    }));
}

TEST_F(AgentThreadTest, AServerNotThereYetIsTriedWithGrowingPausesUntilStopped) {
    const std::uint16_t closedPort = farmtest::FreePort();
    m_thread->SetRetryDelays(40, 160);
    m_thread->SetServer(QStringLiteral("127.0.0.1"), closedPort);
    QElapsedTimer clock;
    clock.start();
    m_thread->Start();
    // The pauses double from 40 ms and stay at 160. When the fifth status arrives, only four
    // pauses have surely passed: 40 + 80 + 160 + 160 = 440 ms, of which three quarters, 330 ms, is
    // the least the clock may show.
    constexpr int kPauses = 5;  // 40 + 80 + 160 + 160 + 160 ms at most, jitter shortens them
    ASSERT_TRUE(farmtest::WaitUntil([this] { return Statuses().count(AgentThread::Reconnecting) >= kPauses; }, 20000));
    EXPECT_GE(clock.elapsed(), (40 + 80 + 160 + 160) * 3 / 4) << "the pauses grow, jitter takes a quarter at most";
    EXPECT_TRUE(m_thread->isRunning());
    m_thread->StopAgent();
    ASSERT_TRUE(WaitFinished());
    for (int status : Statuses()) EXPECT_EQ(status, AgentThread::Reconnecting);
    EXPECT_EQ(m_thread->ExitCode(), 0);
    // The line announces the whole series of attempts, not each one.
    EXPECT_EQ(m_log.Count("Attempting to connect"), 1);
    ASSERT_TRUE(farmtest::WaitUntil([this] { return m_log.Count("trying again in") >= 1; }));
    EXPECT_EQ(m_log.Count("timed-out"), 0) << "no giving up";
}

// Each failed attempt names its cause: a refused port and an unknown host used to read alike.
// A refused port is repeated at the long pauses; an unknown host is said once.
TEST_F(AgentThreadTest, FailedAttemptsNameTheirCauseAndAnUnknownHostIsSaidOnce) {
    struct Case {
        const char* host;
        std::uint16_t port;
        // %1 is filled in with the port of the case before the lines are counted.
        const char* line;  // what the log says of each failed attempt
        bool repeated;     // said again at the long pauses
    };
    const std::uint16_t closedPort = farmtest::FreePort();
    const Case cases[] = {
        {"127.0.0.1", closedPort, "Unable to connect to server on 127.0.0.1:%1 - connection refused - trying again in",
         true},
        {"no-such-host.invalid", 5125, "Unable to connect to server on no-such-host.invalid:%1 - unknown host - trying again in",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const QString line = QString::fromLatin1(c.line).arg(c.port);
        m_thread->SetRetryDelays(10, 40);  // the pauses of 20 ms and more count as long
        m_thread->SetServer(QString::fromLatin1(c.host), c.port);
        {
            // The same thread object runs once for each case. Without clearing, the first host's
            // entries would satisfy the wait for the second at once. The log needs no clearing
            // because its lines name the host.
            QMutexLocker lock(&m_statusMutex);
            m_statuses.clear();
        }
        m_thread->Start();
        // With pauses of 10, 20, 40, 40 ms and so on, all but the first count as long, which
        // leaves enough of them for a repeated line to show up at least twice.
        constexpr int kPauses = 8;
        ASSERT_TRUE(farmtest::WaitUntil([this] { return Statuses().count(AgentThread::Reconnecting) >= kPauses; }, 20000));
        m_thread->StopAgent();
        ASSERT_TRUE(WaitFinished());
        // Every line of the run has reached the log once a line printed after it has.
        AgentLog::Instance()->PrintText(QStringLiteral("end of run %1").arg(c.host));
        // The host in the text keeps the marker of the second run apart from that of the first.
        ASSERT_TRUE(farmtest::WaitUntil([&] { return m_log.Count(QStringLiteral("end of run %1").arg(c.host)) == 1; }));
        if (c.repeated)
            EXPECT_GE(m_log.Count(line), 2);
        else
            EXPECT_EQ(m_log.Count(line), 1);
        EXPECT_EQ(m_log.Count("timed-out"), 0);
    }
}

TEST_F(AgentThreadTest, WithoutAHostTheRunWaitsForAServerToBePicked) {
    m_thread->SetBudget(50);
    m_thread->SetServer(QString(), 0);
    m_thread->Start();
    ASSERT_TRUE(farmtest::WaitUntil([this] { return m_thread->isRunning(); }));
    QElapsedTimer clock;
    clock.start();
    // Used as a plain wait: the condition is the clock itself. 300 ms is six times the budget of
    // 50 ms, so a run that ended with its budget would be over by now.
    ASSERT_TRUE(farmtest::WaitUntil([&] { return clock.elapsed() > 300; }, 10000, 20));
    EXPECT_TRUE(m_thread->isRunning()) << "the run lasts until a server is picked or it is stopped";
    m_thread->StopAgent();
    ASSERT_TRUE(WaitFinished());
    EXPECT_TRUE(Statuses().isEmpty());
    EXPECT_EQ(m_log.Count("Attempting to connect"), 0);
}

TEST_F(AgentThreadTest, AStopWhileConnectingEndsTheRunWithoutWaitingOutTheBudget) {
    // Far longer than the 10 seconds allowed below, so only the stop can end the run in time.
    m_thread->SetBudget(60000);
    m_thread->SetServer(QString(), 0);
    QElapsedTimer clock;
    clock.start();
    m_thread->Start();
    ASSERT_TRUE(farmtest::WaitUntil([this] { return m_thread->isRunning(); }));
    m_thread->StopAgent();
    ASSERT_TRUE(WaitFinished(10000));
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_TRUE(Statuses().isEmpty());
    EXPECT_EQ(m_thread->ExitCode(), 0);
    // The agent is terminated once even though no connection was ever made.
    EXPECT_EQ(m_agent.terminated.load(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Created before the tests and alive until they have all run, because Qt's event delivery
    // relies on an application object. It also keeps a reference to argc, which therefore has to
    // outlive it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "AgentThreadTest.moc"
