// Connection faults close only the faulty connection: stalls, garbage, oversized
// announcements, malformed payloads, commands before the handshake and peers that stop
// reading. Every case checks that a second, well-behaved connection is still served.
#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ServerFixture.h"
#include "StalledWrites.h"
#include "fhnr/Payload.h"

namespace {

class ConnectionTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        m_limits.stallTimeoutMs = 200;
        m_limits.maxQueuedBytes = 4u << 20;
        StartServer();
        m_bystander = Client(QStringLiteral("bystander"));
    }
    // The well-behaved connection still gets answers.
    void ExpectBystanderServed() { EXPECT_TRUE(m_bystander->Sync()); }

    std::unique_ptr<farmtest::TestPeer> m_bystander;
};

QByteArray HeaderBytes(std::uint32_t code, std::uint32_t dataLength) {
    fhnr::PacketHeader header(code);
    header.dataLength = dataLength;
    return header.ToBytes();
}

// Each case sends raw bytes (after an accepted handshake when asked) and expects the server
// to close the connection.
TEST_F(ConnectionTest, FaultyStreamsCloseOnlyTheirConnection) {
    const struct {
        const char* name;
        bool handshake;
        QByteArray bytes;
    } cases[] = {
        {"garbage", true, QByteArray(200, '\xA5')},
        {"4 GiB announcement", true, HeaderBytes(fhnr::CLIENT_CMD_SETSESSIONDATA, 0xFFFFFFFFu)},
        {"text payload over its cap", true,
         HeaderBytes(fhnr::CLIENT_CMD_CREATESESSION, fhnr::kMaxTextPayload + 2)},
        {"odd text length", true,
         fhnr::MakePacket(fhnr::CLIENT_CMD_CREATESESSION, {}, {}, 0, QByteArray("abc")).ToBytes()},
        {"empty monitor flags", true, HeaderBytes(fhnr::CLIENT_MONITOR_SETFLAGS, 0)},
        {"counted form longer than its payload", true,
         fhnr::MakePacket(fhnr::CLIENT_CMD_SETTASKDATA, {}, {}, 0, fhnr::EncodeValue(1000))
             .ToBytes()},
        {"list not a multiple of 16", true,
         fhnr::MakePacket(fhnr::CLIENT_CMD_CANCELTASKS, {}, {}, 0, QByteArray(17, '\0')).ToBytes()},
        {"command before CLIENT_CONNECT", false,
         fhnr::MakePacket(fhnr::CLIENT_CMD_STRING, {}, {}, 0, fhnr::EncodeText("ConnectionFlush"))
             .ToBytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farmtest::TestPeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        if (c.handshake) {
            ASSERT_TRUE(peer.Handshake(QStringLiteral("faulty")));
        }
        ASSERT_TRUE(peer.SendRaw(c.bytes));
        EXPECT_TRUE(peer.WaitClosed());
        EXPECT_TRUE(peer.TakeKept(fhnr::INFO_CONNECTION_FLUSH).empty());
        ExpectBystanderServed();
    }
    EXPECT_TRUE(LogText().contains(QStringLiteral("LM_WARNING")));
}

TEST_F(ConnectionTest, LeavingBetweenPacketsIsTraceAndInsideAPacketAWarning) {
    const struct {
        const char* name;
        QByteArray tail;  // sent after the handshake, just before closing
        const char* level;
    } cases[] = {
        {"between", QByteArray(), "LM_TRACE"},
        {"inside", HeaderBytes(fhnr::CLIENT_CMD_CREATESESSION, 100) + QByteArray(10, 'x'),
         "LM_WARNING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        farmtest::TestPeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        ASSERT_TRUE(peer.Handshake(QString::fromLatin1(c.name)));
        const QString name =
            QStringLiteral("%1 (%2)").arg(QString::fromLatin1(c.name), AddressOf(peer));
        ASSERT_TRUE(peer.SendRaw(c.tail));
        peer.Close();
        EXPECT_TRUE(WaitForLog(
            QStringLiteral("LM_TRACE, %1, , , Deleting ClientService object").arg(name)));
        const QString log = LogText();
        EXPECT_TRUE(log.contains(QStringLiteral("%1, %2, , , Connection lost").arg(c.level, name)));
        EXPECT_LT(log.indexOf(QStringLiteral("%1, , , Connection lost").arg(name)),
                  log.indexOf(QStringLiteral("%1, , , Handle connection closed").arg(name)));
    }
    ExpectBystanderServed();
}

TEST_F(ConnectionTest, PeerStallingMidPacketIsClosedAfterTheStallTime) {
    farmtest::TestPeer peer;
    ASSERT_TRUE(peer.Connect(m_port));
    ASSERT_TRUE(peer.Handshake(QStringLiteral("staller")));
    ASSERT_TRUE(peer.SendRaw(HeaderBytes(fhnr::CLIENT_CMD_CREATESESSION, 8).left(20)));
    EXPECT_TRUE(peer.WaitClosed(30000));
    EXPECT_TRUE(WaitForLog(QStringLiteral("Connection stalled in the middle of a packet")));
    ExpectBystanderServed();
}

TEST_F(ConnectionTest, IdlePeerBetweenPacketsIsNotAStall) {
    auto idle = Client(QStringLiteral("idle"));
    // Three stall periods pass while the bystander works; the idle peer stays connected.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * m_limits.stallTimeoutMs);
    while (std::chrono::steady_clock::now() < until) ExpectBystanderServed();
    EXPECT_TRUE(idle->Sync());
}

TEST_F(ConnectionTest, PacketSplitIntoSingleBytesIsAssembled) {
    farmtest::TestPeer peer;
    ASSERT_TRUE(peer.Connect(m_port));
    const QByteArray bytes =
        fhnr::MakePacket(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("slow")).ToBytes();
    for (char byte : bytes) ASSERT_TRUE(peer.SendRaw(QByteArray(1, byte)));
    EXPECT_TRUE(peer.WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED));
}

TEST_F(ConnectionTest, WrongVersionIsRefusedAndTheConnectionKept) {
    farmtest::TestPeer peer;
    ASSERT_TRUE(peer.Connect(m_port));
    ASSERT_TRUE(peer.Handshake(QStringLiteral("old"), 0x01020003, fhnr::CLIENT_CONNECT_REFUSED));
    EXPECT_TRUE(
        WaitForLog(QStringLiteral("Refused connection - invalid packet version (0x01020003)")));
    ASSERT_TRUE(peer.Handshake(QStringLiteral("new")));
    EXPECT_TRUE(peer.Sync());
}

TEST_F(ConnectionTest, ConnectWithoutPayloadIsNamedByItsAddress) {
    farmtest::TestPeer peer;
    ASSERT_TRUE(peer.Connect(m_port));
    ASSERT_TRUE(peer.Send(fhnr::CLIENT_CONNECT));
    ASSERT_TRUE(peer.WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED));
    EXPECT_TRUE(WaitForLog(
        QStringLiteral(", LM_TRACE,  (%1), , , Connection accepted").arg(AddressOf(peer))));
}

TEST_F(ConnectionTest, UnknownCodesAreSkippedWithTheirPayload) {
    auto peer = Client();
    ASSERT_TRUE(peer->Send(0x7ABCDEF0, {}, {}, 0, QByteArray(5000, 'z')));
    ASSERT_TRUE(peer->Send(fhnr::CLIENT_CONNECT_ACCEPTED));  // a code the server does not handle
    EXPECT_TRUE(peer->Sync());
}

TEST_F(ConnectionTest, DisconnectIsAcknowledged) {
    auto peer = Client();
    ASSERT_TRUE(peer->Send(fhnr::CLIENT_DISCONNECT));
    EXPECT_TRUE(peer->WaitFor(fhnr::CLIENT_DISCONNECT_ACK));
}

TEST_F(ConnectionTest, MonitorThatStopsReadingIsClosedAtTheQueueCap) {
    farmtest::TestPeer sleeper;
    ASSERT_TRUE(sleeper.Connect(m_port));
    ASSERT_TRUE(sleeper.Handshake(QStringLiteral("sleeper")));
    ASSERT_TRUE(sleeper.SetMonitorFlags(fhnr::MONITOR_FLAG_SERVER));

    // Session names of 512 KiB: every broadcast of one is queued for the sleeper.
    const QByteArray bigName = fhnr::EncodeText(QString(256 * 1024, QLatin1Char('n')));
    auto sender = Client(QStringLiteral("sender"));
    bool closedByServer = false;
    for (int i = 0; i < 64 && !closedByServer; ++i) {
        ASSERT_TRUE(
            sender->Send(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {}, 0, bigName));
        ASSERT_TRUE(sender->Sync());
        closedByServer = LogText().contains(QStringLiteral("peer not reading, closing connection"));
    }
    EXPECT_TRUE(closedByServer);
    ExpectResetUnread(sleeper);
    EXPECT_TRUE(sleeper.WaitClosed(20000));
    ExpectBystanderServed();
}

TEST_F(ConnectionTest, OnePacketLargerThanTheQueueCapReachesAReadingPeer) {
    ASSERT_TRUE(m_bystander->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK));
    const QByteArray big(int(2 * m_limits.maxQueuedBytes), '\x33');
    m_server->Registries().Broadcast(fhnr::STATUS_TASK_RESULT, fhnr::Uuid(), fhnr::Uuid(), big,
                                     fhnr::kTaskNotificationMask);
    fhnr::Packet packet;
    ASSERT_TRUE(m_bystander->WaitFor(fhnr::STATUS_TASK_RESULT, &packet));
    EXPECT_EQ(packet.payload.size(), big.size());
    ExpectBystanderServed();
}

TEST_F(ConnectionTest, PacketsFromManyThreadsNeverInterleave) {
    // The bystander is a monitor; four threads register and unregister agents while test
    // threads broadcast directly; every packet it reads must be whole and well-formed.
    ASSERT_TRUE(m_bystander->SetMonitorFlags(fhnr::MONITOR_FLAG_SERVER | fhnr::MONITOR_FLAG_TASK));
    std::vector<std::thread> threads;
    const QByteArray payload = fhnr::EncodeText(QString(3000, QLatin1Char('p')));
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                m_server->Registries().Broadcast(fhnr::EVENT_TASK_CREATED, fhnr::Uuid(),
                                                 fhnr::Uuid(), payload,
                                                 fhnr::kTaskNotificationMask);
        });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 800; ++i) {
        fhnr::Packet packet;
        ASSERT_TRUE(m_bystander->WaitFor(fhnr::EVENT_TASK_CREATED, &packet)) << i;
        ASSERT_EQ(packet.payload, payload);
    }
}

// Holds the server's reactor thread until released, so that a test can act while the server
// cannot yet notice what the peer did.
// A one-shot timer on the reactor thread that returns only when released.
class ReactorHold : public ACE_Event_Handler {
public:
    explicit ReactorHold(ACE_Reactor* reactor) : m_releaseSeen(m_release.get_future().share()) {
        std::future<void> held = m_held.get_future();
        reactor->schedule_timer(this, nullptr, ACE_Time_Value::zero);
        held.wait();
    }
    ~ReactorHold() override {
        Release();
        m_done.get_future().wait();  // the reactor has left handle_timeout
    }
    void Release() {
        if (!m_released) m_release.set_value();
        m_released = true;
    }
    int handle_timeout(const ACE_Time_Value&, const void*) override {
        m_held.set_value();
        m_releaseSeen.wait();
        m_done.set_value();
        return 0;
    }

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    std::shared_future<void> m_releaseSeen;
    std::promise<void> m_done;
    bool m_released = false;
};

int CountOf(const QString& text, const QString& what) {
    return static_cast<int>(text.count(what));
}

// A peer that leaves while the server still sends to it is a lost connection, reported once
// as such, whatever the number of packets that meet the dead socket; never an error record.
TEST_F(ConnectionTest, PeerThatLeftIsLoggedOnceAsLostNotPerFailedSend) {
    const struct {
        const char* name;
        bool destroyFirst;  // destroys a session just before leaving, as a submitter does
    } cases[] = {{"reset while the server is busy", false},
                 {"leaves right after destroying its session", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gone = Monitor(fhnr::MONITOR_FLAG_SERVER | fhnr::MONITOR_FLAG_TASK);
        const QString lost =
            QStringLiteral("monitor (%1), , , Connection lost").arg(AddressOf(*gone));
        const fhnr::Uuid session = fhnr::Uuid::createUuid();
        ASSERT_TRUE(gone->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                               fhnr::EncodeText(QStringLiteral("doomed"))));
        ASSERT_TRUE(gone->Sync());
        {
            // The reactor cannot see the departure until every broadcast has met the socket.
            ReactorHold hold(m_server->Reactor());
            if (c.destroyFirst) {
                ASSERT_TRUE(gone->Send(fhnr::CLIENT_CMD_DESTROYSESSION, session));
            } else {
                const linger reset{1, 0};
                ::setsockopt(gone->Descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            gone->Close();
            for (int i = 0; i < 50; ++i)
                m_server->Registries().Broadcast(
                    fhnr::EVENT_TASK_CREATED, fhnr::Uuid(), fhnr::Uuid(),
                    fhnr::EncodeText(QStringLiteral("event %1").arg(i)),
                    fhnr::kTaskNotificationMask);
        }
        ASSERT_TRUE(WaitForLog(lost));
        ExpectBystanderServed();
        const QString log = LogText();
        EXPECT_EQ(CountOf(log, lost), 1) << log.toStdString();
        EXPECT_EQ(CountOf(log, QStringLiteral("send_packet failed")), 0) << log.toStdString();
        EXPECT_EQ(CountOf(log, QStringLiteral("LM_ERROR")), 0) << log.toStdString();
    }
}

// Peers that reset before the server takes their connection in (scanners, fuzzers) left early,
// which is no error of the server: one low-level record each, and the acceptor goes on.
TEST_F(ConnectionTest, PeersThatResetBeforeTheyAreTakenInAreNoError) {
    constexpr int kPeers = 3;
    const QString left = QStringLiteral("A peer left before its connection was taken in");
    const QString unknownAddress = QStringLiteral("unable to get remote address");
    {
        // Held, the server cannot take a connection in before its peer has reset it.
        ReactorHold hold(m_server->Reactor());
        for (int i = 0; i < kPeers; ++i) {
            const int fd = farmtest::LoopbackConnection(m_port);
            ASSERT_GE(fd, 0);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
    }
    ASSERT_TRUE(farmtest::WaitUntil([&] {
        const QString log = LogText();
        return CountOf(log, left) + CountOf(log, unknownAddress) == kPeers;
    })) << LogText().toStdString();
    ExpectBystanderServed();
    const QString log = LogText();
    EXPECT_EQ(CountOf(log, QStringLiteral("LM_ERROR")), 0) << log.toStdString();
    EXPECT_EQ(CountOf(log, QStringLiteral("LM_TRACE, ClientAcceptor, , , ") + left), kPeers)
        << log.toStdString();
}

// A task list is encoded a piece at a time as the socket drains; it still arrives whole and
// in its place: after what was queued before the request, before what is sent after it.
TEST_F(ConnectionTest, TaskListSentInPiecesKeepsItsPlaceAmongTheConnectionsOutput) {
    auto client = Monitor(fhnr::MONITOR_FLAG_TASK | fhnr::MONITOR_FLAG_SERVER);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const int taskCount = 1500;  // about 3 MB of records: many pieces
    const QString padding(1000, QLatin1Char('p'));
    for (int i = 0; i < taskCount; ++i)
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATETASK, session, fhnr::Uuid::createUuid(), 0,
                                 fhnr::EncodeText(QStringLiteral("t%1 %2").arg(i).arg(padding))));
    ASSERT_TRUE(client->Sync());
    client->ClearKept();

    {
        // The request, a flush and a command whose event comes back to this monitor all reach
        // the server before it sends a byte of the list, and are handled in one go.
        ReactorHold hold(m_server->Reactor());
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_REQTASKLIST));
        ASSERT_TRUE(client->SendCommand(QStringLiteral("ConnectionFlush")));
        ASSERT_TRUE(client->Send(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {}, 0,
                                 fhnr::EncodeText(QStringLiteral("after the list"))));
    }
    // The codes in their order of arrival, a run of records counted once.
    std::vector<std::uint32_t> order;
    int records = 0;
    fhnr::Packet packet;
    while (order.empty() || order.back() != fhnr::EVENT_SESSION_CREATED) {
        ASSERT_TRUE(client->Next(&packet));
        const std::uint32_t code = packet.header.messageID;
        if (code == fhnr::INFO_TASK_DETAILS) {
            ++records;
            if (!order.empty() && order.back() == fhnr::INFO_TASK_DETAILS) continue;
        }
        order.push_back(code);
    }
    EXPECT_EQ(records, taskCount + 1) << "every task and the terminator";
    EXPECT_EQ(order,
              (std::vector<std::uint32_t>{fhnr::INFO_TASK_DETAILS, fhnr::INFO_CONNECTION_FLUSH,
                                          fhnr::EVENT_SESSION_CREATED}));
}

TEST_F(ConnectionTest, ServerOutputBudgetClosesTheSlowestReaderFirst) {
    // A server of its own with a small budget (its shutdown also stops the log: start anew).
    m_bystander.reset();
    m_server.reset();
    farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/logs/"));
    m_limits.maxQueuedBytes = std::size_t(256) << 20;  // the per-connection cap stays out of it
    m_limits.serverQueuedBytes = std::size_t(24) << 20;
    StartServer();
    m_bystander = Client(QStringLiteral("bystander"));

    const auto Broadcast = [&](int count) {
        const QByteArray name = fhnr::EncodeText(QString(256 * 1024, QLatin1Char('n')));  // 512 KiB
        for (int i = 0; i < count; ++i)
            m_server->Registries().Broadcast(fhnr::EVENT_SESSION_CREATED, fhnr::Uuid::createUuid(),
                                             fhnr::Uuid(), name, fhnr::kServerNotificationMask);
    };
    farmtest::TestPeer slowest;
    ASSERT_TRUE(slowest.Connect(m_port));
    ASSERT_TRUE(slowest.Handshake(QStringLiteral("slowest")));
    ASSERT_TRUE(slowest.SetMonitorFlags(fhnr::MONITOR_FLAG_SERVER));
    Broadcast(20);  // 10 MiB that only the slowest has to take
    farmtest::TestPeer slow;
    ASSERT_TRUE(slow.Connect(m_port));
    ASSERT_TRUE(slow.Handshake(QStringLiteral("slow")));
    ASSERT_TRUE(slow.SetMonitorFlags(fhnr::MONITOR_FLAG_SERVER));

    const QString closing = QStringLiteral("closing the slowest reader");
    for (int round = 0; round < 80 && !LogText().contains(closing); ++round) {
        Broadcast(2);
        ASSERT_TRUE(m_bystander->Sync());
    }
    ASSERT_TRUE(WaitForLog(closing));
    ExpectResetUnread(slowest);
    EXPECT_TRUE(slowest.WaitClosed(20000));
    const QString log = LogText();
    EXPECT_TRUE(log.contains(QStringLiteral("slowest (127.0.0.1:")) &&
                log.contains(QStringLiteral("Server output over ")))
        << log.toStdString();
    EXPECT_FALSE(
        log.contains(QStringLiteral("slow (%1), , , Server output over").arg(AddressOf(slow))))
        << "the slower reader is closed, not the slow one";
    EXPECT_TRUE(slow.Sync()) << "the slow reader that stayed under the budget is still served";
    ExpectBystanderServed();
}

// What arrives faster than the store takes it waits in the peer's socket, not in the server's
// memory: with every write stalled, a flood of task data (held in memory until stored) and
// one big resource (written to disk as it arrives) each fill the connection's incoming limit
// and no more; once the writes move again everything is stored and the memory given back.
TEST_F(ConnectionTest, IncomingPayloadsWaitForRoomInsteadOfPilingUp) {
    constexpr std::size_t kConnectionLimit = std::size_t(2) << 20;
    constexpr std::size_t kLargestClaim = std::size_t(1) << 20;  // a piece of a streamed payload
    m_bystander.reset();
    m_server.reset();
    farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/logs/"));
    m_limits.maxIncomingBytes = kConnectionLimit;
    m_limits.serverIncomingBytes = 4 * kConnectionLimit;
    StartServer();
    m_bystander = Client(QStringLiteral("bystander"));

    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const struct {
        const char* name;
        std::uint32_t code;
        int packets;
        int dataBytes;
    } cases[] = {
        {"task data held in memory", fhnr::CLIENT_CMD_SETTASKDATA, 128, 512 << 10},
        {"a resource written as it arrives", fhnr::CLIENT_CMD_SETRESOURCEDATA, 1, 64 << 20},
    };
    auto flooder = Client(QStringLiteral("flooder"));
    ASSERT_TRUE(flooder->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                              fhnr::EncodeText(QStringLiteral("flood"))));
    ASSERT_TRUE(flooder->Sync());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StalledWrites stall;
        std::thread sender([&] {
            const QByteArray payload =
                fhnr::EncodeCounted(QStringLiteral("x"), QByteArray(c.dataBytes, 'd'));
            for (int i = 0; i < c.packets; ++i)
                flooder->Send(c.code, session, fhnr::Uuid::createUuid(), 0, payload);
        });
        // Filled to within one claim of the limit while nothing is written.
        EXPECT_TRUE(farmtest::WaitUntil(
            [&] { return m_server->IncomingHeld() > kConnectionLimit - kLargestClaim; }));
        // Held back for three stall periods, in the middle of a packet: a connection the
        // server stopped reading is no stalled peer and stays open, and the bystander is
        // served meanwhile.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(3 * m_limits.stallTimeoutMs);
        while (std::chrono::steady_clock::now() < until) ExpectBystanderServed();
        stall.Release();
        sender.join();
        fhnr::Packet flushed;
        ASSERT_TRUE(flooder->SendCommand(QStringLiteral("ConnectionFlush")));
        ASSERT_TRUE(flooder->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
        EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
        EXPECT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() == 0; }));
    }
    // The bystander's small packets come on top of the flood's limit.
    EXPECT_LE(m_server->IncomingPeak(), kConnectionLimit + 64 * 1024);
    const QDir folder(m_dir.path() + QLatin1Char('/') + session.toWString());
    EXPECT_EQ(folder.entryList({QStringLiteral("*.dat")}, QDir::Files).size(), 128 + 1)
        << "every task data file and the resource";
    EXPECT_EQ(QFileInfo(folder.filePath(QStringLiteral("resource0000.dat"))).size(), 64 << 20);
}

// A connection that stopped reading for want of room and takes up again still closes for a
// fault in what it had read before it stopped, even when it must stop again right behind it:
// the close is for the fault, not a stall found later.
TEST_F(ConnectionTest, FaultReadAfterAWaitClosesTheConnectionForIt) {
    constexpr int kConnectionLimit = 1 << 20;
    m_bystander.reset();
    m_server.reset();
    farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/logs/"));
    m_limits.maxIncomingBytes = kConnectionLimit;
    StartServer();
    m_bystander = Client(QStringLiteral("bystander"));

    auto peer = Client(QStringLiteral("faulty"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(peer->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                           fhnr::EncodeText(QStringLiteral("held"))));
    ASSERT_TRUE(peer->Sync());
    StalledWrites stall;
    // In one go: a packet held while its write waits (all but a little of the connection's
    // room), a good packet that must wait for room behind it, a malformed one, and the header
    // (and the start) of one that must wait again once room frees up.
    const std::size_t heldBytes = kConnectionLimit - 1000;
    QByteArray held = fhnr::EncodeCounted(QStringLiteral("x"));
    held += QByteArray(qsizetype(heldBytes) - held.size(), 'd');
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    const QByteArray bytes =
        fhnr::MakePacket(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0, held).ToBytes() +
        fhnr::MakePacket(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {}, 0,
                         fhnr::EncodeText(QString(999, QLatin1Char('s'))))
            .ToBytes() +
        fhnr::MakePacket(fhnr::CLIENT_CMD_CREATESESSION, {}, {}, 0, QByteArray("abc")).ToBytes() +
        HeaderBytes(fhnr::CLIENT_CMD_SETTASKDATA, kConnectionLimit - 100) + QByteArray(64, 'p');
    ASSERT_TRUE(peer->SendRaw(bytes));
    // The held packet's write has started (and waits).
    const QDir folder(m_dir.path() + QLatin1Char('/') + session.toWString());
    ASSERT_TRUE(farmtest::WaitUntil([&] {
        return !folder
                    .entryList({QLatin1Char('.') + task.toWString() + QStringLiteral("*")},
                               QDir::Files | QDir::Hidden)
                    .isEmpty();
    }));
    EXPECT_GE(m_server->IncomingHeld(), heldBytes);
    stall.Release();
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_TRUE(WaitForLog(QStringLiteral("Malformed CLIENT_CMD_CREATESESSION payload")));
    EXPECT_FALSE(LogText().contains(QStringLiteral("Connection stalled")));
    ExpectBystanderServed();
}

// A big payload cut off by its peer leaves nothing behind in the store: the staged file it was
// being written to goes, whether the peer left in its text or in its data.
TEST_F(ConnectionTest, UploadCutOffLeavesNoStagedFile) {
    const QString incoming = m_dir.path() + QStringLiteral("/.incoming");
    ASSERT_TRUE(QDir(incoming).exists());
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const QByteArray payload =
        fhnr::EncodeCounted(QStringLiteral("big.bin"), QByteArray(8 << 20, 'b'));
    for (const int sent : {6, 3 << 20}) {
        SCOPED_TRACE(sent);
        auto uploader = Client(QStringLiteral("uploader"));
        ASSERT_TRUE(uploader->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                                   fhnr::EncodeText(QStringLiteral("cut"))));
        ASSERT_TRUE(uploader->Sync());
        fhnr::PacketHeader header(fhnr::CLIENT_CMD_SETRESOURCEDATA);
        header.sessionID = session;
        header.dataLength = static_cast<std::uint32_t>(payload.size());
        ASSERT_TRUE(uploader->SendRaw(header.ToBytes() + payload.left(sent)));
        const auto Staged = [&] { return QDir(incoming).entryList(QDir::Files | QDir::Hidden); };
        // Past the text the data is on its way to a staged file.
        if (sent > (1 << 20)) {
            ASSERT_TRUE(farmtest::WaitUntil([&] { return !Staged().isEmpty(); }));
        }
        uploader->Close();
        EXPECT_TRUE(farmtest::WaitUntil(
            [&] { return Staged().isEmpty() && m_server->IncomingHeld() == 0; }));
        ExpectBystanderServed();
    }
    EXPECT_TRUE(QDir(m_dir.path() + QLatin1Char('/') + session.toWString())
                    .entryList({QStringLiteral("resource*")}, QDir::Files)
                    .isEmpty());
}

}  // namespace
