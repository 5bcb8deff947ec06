// Connection faults close only the faulty connection: stalls, garbage, oversized
// announcements, malformed payloads, commands before the handshake and peers that stop
// reading. Every case checks that a second, well-behaved connection is still served.
#include <thread>

#include "ServerFixture.h"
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
    EXPECT_TRUE(sleeper.WaitClosed(20000));
    ExpectBystanderServed();
}

TEST_F(ConnectionTest, OnePacketLargerThanTheQueueCapReachesAReadingPeer) {
    ASSERT_TRUE(m_bystander->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK));
    const QByteArray big(int(2 * m_limits.maxQueuedBytes), '\x33');
    m_server->Broadcast(fhnr::STATUS_TASK_RESULT, fhnr::Uuid(), fhnr::Uuid(), big,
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
                m_server->Broadcast(fhnr::EVENT_TASK_CREATED, fhnr::Uuid(), fhnr::Uuid(), payload,
                                    fhnr::kTaskNotificationMask);
        });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 800; ++i) {
        fhnr::Packet packet;
        ASSERT_TRUE(m_bystander->WaitFor(fhnr::EVENT_TASK_CREATED, &packet)) << i;
        ASSERT_EQ(packet.payload, payload);
    }
}

}  // namespace
