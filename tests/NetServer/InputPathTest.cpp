// What the server reads from its peers: memory is held for bytes that arrived, never for what a
// header announces; a connection that finds no room waits alone while small packets of every
// other connection go on; every connection the server decides to close is closed, whatever its
// reading was doing, and the server stops cleanly after; and packets written behind a connect
// in one go are handled as if they had come later.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <thread>

#include "ServerFixture.h"
#include "StalledWrites.h"
#include "fhnr/Payload.h"
#include "fhnr/PieceChain.h"

namespace {

using farmtest::TestPeer;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

QByteArray HeaderBytes(std::uint32_t code, std::uint32_t dataLength,
                       const fhnr::Uuid& session = fhnr::Uuid::createUuid()) {
    fhnr::PacketHeader header(code);
    header.sessionID = session;
    header.taskID = fhnr::Uuid::createUuid();
    header.dataLength = dataLength;
    return header.ToBytes();
}

QByteArray PacketBytes(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                       const QByteArray& payload, std::uint32_t version = fhnr::PACKET_VERSION) {
    fhnr::Packet packet = fhnr::MakePacket(code, session, task, 0, payload);
    packet.header.version = version;
    return packet.ToBytes();
}

// A small submit: a session with data, a task with data, its execute; answered by the flush.
QByteArray SmallSubmit(const fhnr::Uuid& session, const fhnr::Uuid& task) {
    return PacketBytes(fhnr::CLIENT_CMD_CREATESESSION, session, {}, fhnr::EncodeText("small")) +
           PacketBytes(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {},
                       fhnr::EncodeCounted(QStringLiteral("nobody"), QByteArray(600, 's'))) +
           PacketBytes(fhnr::CLIENT_CMD_CREATETASK, session, task,
                       fhnr::EncodeText(QStringLiteral("small\\frame.png"))) +
           PacketBytes(fhnr::CLIENT_CMD_SETTASKDATA, session, task,
                       fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(2000, 't'))) +
           PacketBytes(fhnr::CLIENT_CMD_EXECUTETASK, session, task, fhnr::EncodeText("nobody"));
}

// A list command announcing ids bytes, with the first sent bytes of them.
QByteArray ListBytes(std::size_t ids, std::size_t sent) {
    return HeaderBytes(fhnr::CLIENT_CMD_DESTROYTASKS, std::uint32_t(ids)) +
           QByteArray(int(sent), 'l');
}

// The server's end of a test peer's connection (the server runs in this process), found by the
// peer's address among this process's sockets and known from then on by its socket's inode,
// which no other socket has while it is open. Lets a test ask about that one connection instead
// of counts that other connections change as well.
class ServerEnd {
public:
    explicit ServerEnd(const TestPeer& peer) {
        sockaddr_in self{};
        socklen_t length = sizeof self;
        ::getsockname(peer.Descriptor(), reinterpret_cast<sockaddr*>(&self), &length);
        for (const QFileInfo& fd : Sockets()) {
            sockaddr_in other{};
            length = sizeof other;
            const int number = fd.fileName().toInt();
            if (number == peer.Descriptor() ||
                ::getpeername(number, reinterpret_cast<sockaddr*>(&other), &length) != 0)
                continue;
            if (other.sin_port == self.sin_port && other.sin_addr.s_addr == self.sin_addr.s_addr) {
                m_fd = number;
                m_inode = fd.symLinkTarget();
                return;
            }
        }
    }
    bool Found() const { return m_fd >= 0; }
    // Some descriptor of this process still holds the socket (a socket the peer reset is gone
    // from the kernel's tables while its descriptor is still open: only this tells).
    bool Open() const {
        for (const QFileInfo& fd : Sockets())
            if (fd.symLinkTarget() == m_inode) return true;
        return false;
    }
    // Sets the size of the socket's receive buffer (the kernel doubles it for its overhead and
    // stops tuning it): how much the peer may send before its window closes.
    void SetReceiveBuffer(int bytes) const {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // Bytes that arrived and the server has not taken from the socket.
    std::size_t Unread() const {
        int queued = 0;
        if (!Open() || ::ioctl(m_fd, FIONREAD, &queued) != 0) return 0;
        return std::size_t(queued);
    }

private:
    static QFileInfoList Sockets() {
        QFileInfoList sockets;
        for (const QFileInfo& fd :
             QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
            if (fd.symLinkTarget().contains(QLatin1String("socket:"))) sockets.push_back(fd);
        return sockets;
    }

    int m_fd = -1;
    QString m_inode;
};

QByteArray FlushBytes() {
    return PacketBytes(fhnr::CLIENT_CMD_STRING, {}, {}, fhnr::EncodeText("ConnectionFlush"));
}

class InputPathTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Peers that stop in the middle of a packet hold what they sent for the whole test
        // instead of being closed as stalled or slow, and so do peers that never log in; and
        // every byte a peer sends is read at once (none is left in its socket as a quiet peer's).
        m_limits.stallTimeoutMs = 10 * 60 * 1000;
        m_limits.quietInputBytes = 0;
        m_limits.minHoldingRate = 0;
        m_limits.loginDeadlineMs = 10 * 60 * 1000;
        m_limits.maxIncomingBytes = 1 * kMiB;
        m_limits.serverIncomingBytes = 4 * kMiB;
    }

    // A peer that sends its bytes from a thread of its own (the server may stop reading it
    // part-way) and holds the connection until it is destroyed.
    struct Attacker {
        TestPeer peer;
        std::thread sender;
        std::atomic<bool> sent{false};  // all its bytes left it
        ~Attacker() {
            // Ends a send the server does not read any more, then the connection.
            ::shutdown(peer.Descriptor(), SHUT_RDWR);
            if (sender.joinable()) sender.join();
        }
    };

    // Peers that connect (and log in when asked) and send bytes; kept open until cleared.
    void OpenAttackers(int count, bool logIn, const QByteArray& bytes) {
        for (int i = 0; i < count; ++i) {
            auto attacker = std::make_unique<Attacker>();
            ASSERT_TRUE(attacker->peer.Connect(m_port));
            if (logIn) {
                ASSERT_TRUE(attacker->peer.Handshake(QStringLiteral("attacker")));
            }
            attacker->sender = std::thread([a = attacker.get(), bytes] {
                if (a->peer.SendRaw(bytes)) a->sent = true;
            });
            m_attackers.push_back(std::move(attacker));
        }
    }

    // Peers that each send most of a task data payload of 1 MiB, which stays in memory until
    // complete; opened one after another, each once the last one's first read is taken, so
    // that the first ones take the shared room and the later ones wait. Returns once every one
    // of them has settled: the server took all it sent, or it waits for room with the rest of
    // its bytes left in its socket; returns how many wait.
    std::size_t FillTheRoom(int count) {
        const QByteArray bytes = HeaderBytes(fhnr::CLIENT_CMD_SETTASKDATA, kMiB - 16) +
                                 fhnr::EncodeCounted(QStringLiteral("snapshot")) +
                                 QByteArray(int(900 * kKiB), 'h');
        for (int i = 0; i < count; ++i) {
            const std::size_t before = m_server->IncomingHeld();
            OpenAttackers(1, true, bytes);
            EXPECT_TRUE(
                farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= before + 8 * kKiB; }));
        }
        std::vector<ServerEnd> ends;
        for (const auto& attacker : m_attackers) ends.emplace_back(attacker->peer);
        std::size_t waiting = 0;
        EXPECT_TRUE(farmtest::WaitUntil([&] {
            waiting = 0;
            for (std::size_t i = 0; i < ends.size(); ++i) {
                if (ends[i].Unread() > 0)
                    ++waiting;
                else if (!m_attackers[i]->sent)
                    return false;  // on its way
            }
            // Each one with bytes left unread is waiting, not just not read yet.
            return m_server->IncomingWaiting() == waiting;
        })) << "the fillers settle";
        return waiting;
    }

    // A fresh client is answered, and a client that logged in before submits and is told
    // that its submit is stored.
    void ExpectOthersServed(TestPeer& earlier) {
        TestPeer fresh;
        ASSERT_TRUE(fresh.Connect(m_port));
        EXPECT_TRUE(fresh.Handshake(QStringLiteral("fresh")));
        ASSERT_TRUE(earlier.SendRaw(
            SmallSubmit(fhnr::Uuid::createUuid(), fhnr::Uuid::createUuid()) + FlushBytes()));
        fhnr::Packet flushed;
        ASSERT_TRUE(earlier.WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
        EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
        earlier.ClearKept();
    }

    std::vector<std::unique_ptr<Attacker>> m_attackers;
};

// Peers announce far more than the server's whole budget for what it receives and send a
// little of it, then hold: nothing of what they announced is held (a first piece for what
// arrived at most), and everybody else is served meanwhile.
TEST_F(InputPathTest, AnnouncementsHoldNothingAndKeepNobodyWaiting) {
    StartServer();
    auto earlier = Client(QStringLiteral("earlier"));
    const QByteArray name = fhnr::EncodeCounted(QStringLiteral("resource.bin"));
    const struct {
        const char* name;
        int attackers;
        bool logIn;
        QByteArray bytes;
        std::size_t heldEachAtMost;
        bool closedForIt;
    } cases[] = {
        {"a task list of 1 GiB", 1, true,
         HeaderBytes(fhnr::CLIENT_CMD_DESTROYTASKS, (1u << 30) - 16) + QByteArray(16, 'i'), 0,
         true},
        {"connects of 64 KiB before login", 64, false,
         HeaderBytes(fhnr::CLIENT_CONNECT, 64 * kKiB) + QByteArray(1, 'n'),
         fhnr::PieceChain::kFirstPiece, false},
        {"resources of 8 MiB written as they arrive", 4, true,
         HeaderBytes(fhnr::CLIENT_CMD_SETRESOURCEDATA, 8 * kMiB) + name.left(name.size() - 2) +
             QByteArray(3, 'r'),
         fhnr::PieceChain::kFirstPiece + 64, false},
        {"task data held in memory", 5, true,
         HeaderBytes(fhnr::CLIENT_CMD_SETTASKDATA, kMiB - 16) +
             fhnr::EncodeCounted(QStringLiteral("snapshot")),
         fhnr::PieceChain::kFirstPiece, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenAttackers(c.attackers, c.logIn, c.bytes);
        // Read by the server: what arrived is held, or the peer is closed for it.
        EXPECT_TRUE(farmtest::WaitUntil([&] {
            if (c.closedForIt) return m_attackers.back()->peer.WaitClosed(10);
            return m_server->IncomingHeld() >= std::size_t(c.attackers);
        }));
        EXPECT_LE(m_server->IncomingHeld(), c.attackers * c.heldEachAtMost);
        ExpectOthersServed(*earlier);
        m_attackers.clear();
        EXPECT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() == 0; }));
    }
    EXPECT_TRUE(WaitForLog(QStringLiteral("is too large for message 0x4000000f")));
}

// What a payload being assembled is charged is what arrived, plus at most one piece of the
// chain it is gathered in, however much its header announced (a buffer that doubled would be
// charged nearly twice what arrived).
TEST_F(InputPathTest, APayloadIsChargedWhatArrivedPlusAtMostOnePiece) {
    StartServer();
    const struct {
        const char* name;
        QByteArray bytes;
        std::size_t arrived;  // payload bytes among them
    } cases[] = {
        {"half of a list of 4 MiB",
         HeaderBytes(fhnr::CLIENT_CMD_DESTROYTASKS, 4 * kMiB) + QByteArray(int(2 * kMiB + 1), 'l'),
         2 * kMiB + 1},
        {"most of a task data of 1 MiB",
         HeaderBytes(fhnr::CLIENT_CMD_SETTASKDATA, kMiB - 16) +
             fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(int(700 * kKiB), 'd')),
         20 + 700 * kKiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Client(QStringLiteral("sender"));
        ASSERT_TRUE(peer->SendRaw(c.bytes));
        ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= c.arrived; }));
        EXPECT_LE(m_server->IncomingHeld(), c.arrived + fhnr::PieceChain::kLargestPiece);
        peer.reset();
        EXPECT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() == 0; }));
    }
}

// The shared room is really full (peers sent most of big payloads that stay in memory): the
// ones that need more wait, and so does a big payload of anybody else, but a fresh client's
// connect and every small packet go on; once the room frees up the big payload is taken.
TEST_F(InputPathTest, WhenTheSharedRoomIsFullOnlyWhatNeedsItWaits) {
    m_limits.serverIncomingBytes = 2 * kMiB;
    StartServer();
    auto earlier = Client(QStringLiteral("earlier"));
    FillTheRoom(4);
    ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 2 * kMiB; }));
    ExpectOthersServed(*earlier);

    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(earlier->SendRaw(
        PacketBytes(fhnr::CLIENT_CMD_CREATESESSION, session, {}, fhnr::EncodeText("big")) +
        PacketBytes(fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
                    fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(300 * kKiB, 'b'))) +
        FlushBytes()));
    // A wrong answer would come at once; a right one only after the room frees up.
    EXPECT_FALSE(earlier->WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr, 300));
    TestPeer fresh;
    ASSERT_TRUE(fresh.Connect(m_port));
    EXPECT_TRUE(fresh.Handshake(QStringLiteral("fresh while the big one waits")));

    m_attackers.clear();
    fhnr::Packet flushed;
    ASSERT_TRUE(earlier->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
    EXPECT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() == 0; }));
}

// Packets written behind a CLIENT_CONNECT in the same write are handled in order, as if they
// had come after its answer: for a client, an agent, a monitor, and a connect of the wrong
// version followed by a good one.
TEST_F(InputPathTest, PacketsBehindAConnectInOneWriteAreHandledInOrder) {
    StartServer();
    auto watcher = Monitor(fhnr::MONITOR_FLAG_TASK | fhnr::MONITOR_FLAG_SERVER);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    const QByteArray connect = PacketBytes(fhnr::CLIENT_CONNECT, {}, {}, fhnr::EncodeText("piped"));
    const struct {
        const char* name;
        QByteArray bytes;
        std::vector<std::uint32_t> replies;  // in this order, among others
    } cases[] = {
        {"client submitting a task",
         connect + SmallSubmit(session, task) +
             PacketBytes(fhnr::CLIENT_CMD_REQTASKLIST, {}, task, {}) + FlushBytes(),
         {fhnr::CLIENT_CONNECT_ACCEPTED, fhnr::INFO_TASK_DETAILS, fhnr::INFO_CONNECTION_FLUSH}},
        {"agent registering",
         connect + PacketBytes(fhnr::AGENT_REGISTER, {}, {}, fhnr::EncodeText("pipedtype")) +
             PacketBytes(fhnr::AGENT_STATUS_AVAILABLE, {}, {}, {}) +
             PacketBytes(fhnr::CLIENT_CMD_REQAGENTLIST, {}, {}, {}) + FlushBytes(),
         {fhnr::CLIENT_CONNECT_ACCEPTED, fhnr::INFO_AGENT_DETAILS, fhnr::INFO_CONNECTION_FLUSH}},
        {"monitor subscribing",
         connect +
             PacketBytes(fhnr::CLIENT_MONITOR_SETFLAGS, {}, {},
                         fhnr::EncodeValue(fhnr::MONITOR_FLAG_SERVER)) +
             PacketBytes(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {},
                         fhnr::EncodeText("seen by itself")) +
             FlushBytes(),
         {fhnr::CLIENT_CONNECT_ACCEPTED, fhnr::EVENT_SESSION_CREATED, fhnr::INFO_CONNECTION_FLUSH}},
        {"a refused version, then a good connect",
         PacketBytes(fhnr::CLIENT_CONNECT, {}, {}, fhnr::EncodeText("old"), 0x01000001) + connect +
             FlushBytes(),
         {fhnr::CLIENT_CONNECT_REFUSED, fhnr::CLIENT_CONNECT_ACCEPTED,
          fhnr::INFO_CONNECTION_FLUSH}},
        {"session data over the size allowed before login",
         connect +
             PacketBytes(fhnr::CLIENT_CMD_CREATESESSION, session, {}, fhnr::EncodeText("big")) +
             PacketBytes(
                 fhnr::CLIENT_CMD_SETSESSIONDATA, session, {},
                 fhnr::EncodeCounted(QStringLiteral("nobody"), QByteArray(100 * kKiB, 'd'))) +
             FlushBytes(),
         {fhnr::CLIENT_CONNECT_ACCEPTED, fhnr::INFO_CONNECTION_FLUSH}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        ASSERT_TRUE(peer.SendRaw(c.bytes));
        std::vector<std::uint32_t> seen;
        fhnr::Packet packet;
        while (seen.size() < c.replies.size() && peer.Next(&packet)) {
            if (packet.header.messageID == c.replies[seen.size()])
                seen.push_back(packet.header.messageID);
            if (packet.header.messageID == fhnr::INFO_CONNECTION_FLUSH) {
                EXPECT_EQ(packet.header.parameter, fhnr::kFlushStored);
            }
        }
        EXPECT_EQ(seen, c.replies);
    }
    fhnr::Packet created;
    EXPECT_TRUE(watcher->WaitFor(fhnr::EVENT_TASK_CREATED, &created));
    EXPECT_EQ(created.header.taskID, task);
    EXPECT_TRUE(QDir(m_dir.path() + QLatin1Char('/') + session.toWString()).exists());
}

// Each connection the server decides to close is closed (its peer sees the end), whatever its
// reading was doing at that moment, and the server stops cleanly afterwards.
TEST_F(InputPathTest, EveryConnectionTheServerClosesIsClosed) {
    StartServer();
    auto bystander = Client(QStringLiteral("bystander"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(bystander->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                                fhnr::EncodeText("closing")));
    ASSERT_TRUE(bystander->Sync());
    // A header no reader takes: a text of twice the largest text.
    const QByteArray fault = HeaderBytes(fhnr::CLIENT_CMD_CREATETASK, 2 * fhnr::kMaxTextPayload);
    // What fills nearly all of the connection's room while the store does not write: task
    // data that stays in memory until written; behind it a small packet that must wait for
    // room, so that what follows it in the same read is framed only once the room frees up.
    const QByteArray held = PacketBytes(
        fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
        fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(int(kMiB - 10 * kKiB), 'h')));
    const QByteArray waiting = PacketBytes(
        fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
        fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(int(20 * kKiB), 'w')));
    // A payload written to a staged file as it arrives: its first piece takes the room, its
    // small rest waits for it.
    const QByteArray streamed = PacketBytes(
        fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {},
        fhnr::EncodeCounted(QStringLiteral("big.bin"), QByteArray(int(kMiB + 20 * kKiB), 'b')));
    const struct {
        const char* name;
        bool logIn;
        bool stallWrites;
        QByteArray bytes;
        const char* logged;
    } cases[] = {
        {"before login", false, false,
         PacketBytes(fhnr::CLIENT_CMD_SETTASKDATA, session, {}, fhnr::EncodeCounted("x")),
         "before an accepted CLIENT_CONNECT"},
        {"reading after login", true, false, fault, "Invalid packet"},
        {"waiting for room, a fault behind", true, true, held + waiting + fault, "Invalid packet"},
        {"staged payload open, a fault behind", true, true, streamed + fault, "Invalid packet"},
        {"a malformed payload of several pieces", true, false,
         PacketBytes(fhnr::CLIENT_CMD_DESTROYTASKS, session, {},
                     QByteArray(int(100 * kKiB + 1), 'm')),
         "Malformed CLIENT_CMD_DESTROYTASKS"},
        {"waiting for room, a malformed packet behind", true, true,
         held + waiting + PacketBytes(fhnr::CLIENT_CMD_CREATESESSION, {}, {}, QByteArray("abc")),
         "Malformed CLIENT_CMD_CREATESESSION"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StalledWrites> stall;
        if (c.stallWrites) stall = std::make_unique<StalledWrites>();
        TestPeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        if (c.logIn) {
            ASSERT_TRUE(peer.Handshake(QStringLiteral("closing")));
        }
        // The server may stop reading part-way (it waits for room, or it closes).
        std::thread sender([&] { peer.SendRaw(c.bytes); });
        if (stall) {
            // It waits: its room is taken by what the store has not written yet.
            EXPECT_TRUE(
                farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 900 * kKiB; }));
            stall->Release();
        }
        EXPECT_TRUE(peer.WaitClosed());
        sender.join();
        EXPECT_TRUE(WaitForLog(QString::fromLatin1(c.logged)));
        EXPECT_TRUE(bystander->Sync());
    }
    EXPECT_TRUE(farmtest::WaitUntil([&] {
        return m_server->IncomingHeld() == 0 && QDir(m_dir.path() + QStringLiteral("/.incoming"))
                                                    .entryList(QDir::Files | QDir::Hidden)
                                                    .isEmpty();
    })) << "nothing received is left behind";
    m_server.reset();  // and the stop is clean
}

// The server stops while connections wait for room (the shared room is full): the stop closes
// them all and ends cleanly.
TEST_F(InputPathTest, StopsCleanlyWhileConnectionsWaitForRoom) {
    m_limits.serverIncomingBytes = 2 * kMiB;
    StartServer();
    FillTheRoom(4);
    ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 2 * kMiB; }));
    auto bystander = Client(QStringLiteral("bystander"));
    EXPECT_TRUE(bystander->Sync());
    m_server.reset();
    for (auto& attacker : m_attackers) EXPECT_TRUE(attacker->peer.WaitClosed());
}

// With the room full, a connection that waits for it (its bytes left in its socket) is closed
// as soon as its peer leaves, whether the peer closes its end or resets: nothing of it is left.
TEST_F(InputPathTest, AConnectionWaitingForRoomIsClosedWhenItsPeerLeaves) {
    m_limits.serverIncomingBytes = 2 * kMiB;
    StartServer();
    const std::size_t fillersWaiting = FillTheRoom(4);
    ASSERT_GE(m_server->IncomingHeld(), 2 * kMiB);
    const struct {
        const char* name;
        bool reset;
    } cases[] = {{"closes its end", false}, {"resets", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer waiter;
        ASSERT_TRUE(waiter.Connect(m_port));
        ASSERT_TRUE(waiter.Handshake(QStringLiteral("waiter")));
        const ServerEnd end(waiter);
        ASSERT_TRUE(end.Found());
        // More than its own share: the rest needs the shared room, which is full.
        ASSERT_TRUE(waiter.SendRaw(ListBytes(200 * kKiB, 100 * kKiB)));
        ASSERT_TRUE(farmtest::WaitUntil([&] {
            return end.Unread() > 0 && m_server->IncomingWaiting() == fillersWaiting + 1;
        })) << "it waits, its bytes left in its socket";
        if (c.reset) {
            const linger abort{1, 0};
            ::setsockopt(waiter.Descriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            waiter.Close();
        } else {
            ::shutdown(waiter.Descriptor(), SHUT_WR);
            EXPECT_TRUE(waiter.WaitClosed()) << "the server closed its end";
            waiter.Close();
        }
        EXPECT_TRUE(farmtest::WaitUntil([&] { return !end.Open(); }))
            << "its socket is closed, not left in CLOSE-WAIT";
        EXPECT_TRUE(farmtest::WaitUntil([&] {
            return m_server->IncomingWaiting() == fillersWaiting;
        })) << "it waits no more";
    }
    EXPECT_TRUE(WaitForLog(QStringLiteral("Connection lost")));
}

// A payload that holds shared room must keep arriving while others wait for that room: a peer
// that trickles is left alone as long as nobody waits, and closed with one record, its room
// given back, once somebody does; a peer within its own share may pause, and a streamed upload
// that waits for its peer holds no shared room (what it gathered is in its file), so it is
// left alone too.
TEST_F(InputPathTest, APayloadHoldingSharedRoomMustKeepArrivingWhileOthersWaitForIt) {
    m_limits.minHoldingRate = 64 * kKiB;
    m_limits.rateWindowMs = 300;
    m_limits.serverIncomingBytes = 1280 * kKiB;
    StartServer();
    auto earlier = Client(QStringLiteral("earlier"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(earlier->SendRaw(
        PacketBytes(fhnr::CLIENT_CMD_CREATESESSION, session, {}, fhnr::EncodeText("paced"))));
    ASSERT_TRUE(earlier->Sync());
    const QByteArray head = HeaderBytes(fhnr::CLIENT_CMD_SETTASKDATA, kMiB - 16) +
                            fhnr::EncodeCounted(QStringLiteral("snapshot"));
    auto small = Client(QStringLiteral("small"));
    ASSERT_TRUE(small->SendRaw(head + QByteArray(int(10 * kKiB), 's')));
    auto upload = Client(QStringLiteral("slow upload"));
    ASSERT_TRUE(upload->SendRaw(HeaderBytes(fhnr::CLIENT_CMD_SETRESOURCEDATA, 2 * kMiB, session) +
                                fhnr::EncodeCounted(QStringLiteral("slow.bin")) +
                                QByteArray(int(200 * kKiB), 'u')));
    EXPECT_TRUE(farmtest::WaitUntil([&] {
        qint64 staged = 0;
        for (const QFileInfo& file : QDir(m_dir.path() + QStringLiteral("/.incoming"))
                                         .entryInfoList(QDir::Files | QDir::Hidden))
            staged += file.size();
        return staged >= qint64(200 * kKiB);
    })) << "what the waiting upload gathered is in its file";
    EXPECT_TRUE(farmtest::WaitUntil([&] {
        for (const QFileInfo& fd :
             QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
            if (fd.symLinkTarget().contains(QLatin1String("/.incoming/"))) return false;
        return true;
    })) << "and the file holds no descriptor while the upload waits";
    auto trickler = Client(QStringLiteral("trickler"));
    ASSERT_TRUE(trickler->SendRaw(head + QByteArray(int(300 * kKiB), 't')));
    ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 300 * kKiB; }));
    std::atomic<bool> stop{false};
    const auto trickle = [&stop](TestPeer* peer) {
        // One byte every 20 ms: 50 bytes/s, far below the rate asked for.
        while (!stop && peer->SendRaw(QByteArray(1, 'x')))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    std::thread trickling(trickle, trickler.get());
    std::thread uploading(trickle, upload.get());

    // A pace well above the rate, 8 KiB every 10 ms, for more than two windows; the room has
    // space for it beside the trickler, so nobody waits meanwhile.
    const QByteArray paced =
        PacketBytes(fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
                    fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(600 * kKiB, 'p')));
    for (qsizetype at = 0; at < paced.size(); at += 8 * kKiB) {
        ASSERT_TRUE(earlier->SendRaw(paced.mid(at, 8 * kKiB)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(earlier->SendRaw(FlushBytes()));
    fhnr::Packet flushed;
    EXPECT_TRUE(earlier->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
    EXPECT_FALSE(trickler->WaitClosed(0)) << "nobody waited for what the trickler holds";

    // A payload that needs the room the trickler holds: it waits, and the trickler goes.
    ASSERT_TRUE(earlier->SendRaw(
        PacketBytes(fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
                    fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(1000 * kKiB, 'w'))) +
        FlushBytes()));
    EXPECT_TRUE(trickler->WaitClosed());
    EXPECT_TRUE(earlier->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored) << "the waiter went on";
    stop = true;
    trickling.join();
    EXPECT_TRUE(WaitForLog(QStringLiteral("while holding shared input memory")));
    EXPECT_FALSE(small->WaitClosed(0)) << "within its own share a peer may pause";
    EXPECT_FALSE(upload->WaitClosed(0)) << "an upload waiting for its peer holds no shared room";
    upload->Close();
    uploading.join();
}

// A holder waiting for room is never too slow for bytes the server did not read: one whose
// socket is full (its receive window closed) keeps sending whenever it can and keeps its
// connection however long it waits, then goes on once the room frees up; one that stopped with
// room left in its socket is closed while others wait for the room it holds.
TEST_F(InputPathTest, AWaitingHolderIsSlowOnlyForWhatItCouldHaveSent) {
    m_limits.minHoldingRate = 64 * kKiB;
    m_limits.rateWindowMs = 300;
    m_limits.serverIncomingBytes = kMiB;
    StartServer();
    auto store = Client(QStringLiteral("store"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(
        store->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("held back")));
    ASSERT_TRUE(store->Sync());
    StalledWrites stall;
    // Most of the room is held by task data its store lane cannot write yet.
    ASSERT_TRUE(store->SendRaw(PacketBytes(
        fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
        fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(int(880 * kKiB), 's')))));
    ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 880 * kKiB; }));

    // Both take room of the shared part first.
    const QByteArray head = HeaderBytes(fhnr::CLIENT_CMD_SETTASKDATA, kMiB - 16, session) +
                            fhnr::EncodeCounted(QStringLiteral("snapshot"));
    const int dataBytes = int(kMiB) - 16 - int(head.size() - fhnr::PacketHeader::kSize);
    auto parked = Client(QStringLiteral("parked"));
    const ServerEnd parkedEnd(*parked);
    ASSERT_TRUE(parkedEnd.Found());
    parkedEnd.SetReceiveBuffer(int(kMiB));
    ASSERT_TRUE(parked->SendRaw(head + QByteArray(int(100 * kKiB), 'p')));
    ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 980 * kKiB; }));
    Attacker keeping;  // its sends stop when it goes, whatever the server did
    TestPeer* keeper = &keeping.peer;
    ASSERT_TRUE(keeper->Connect(m_port));
    ASSERT_TRUE(keeper->Handshake(QStringLiteral("keeper")));
    const ServerEnd keeperEnd(*keeper);
    ASSERT_TRUE(keeperEnd.Found());
    ASSERT_TRUE(keeper->SendRaw(head + QByteArray(int(60 * kKiB), 'k')));
    ASSERT_TRUE(farmtest::WaitUntil([&] { return m_server->IncomingHeld() >= 1040 * kKiB; }));
    keeperEnd.SetReceiveBuffer(int(64 * kKiB));

    // The keeper sends the rest of its payload as fast as its socket takes it, well above the
    // rate, then a flush; it is driven before anybody waits, so that it is never idle while
    // others wait, however long this set-up takes on a slow build or a busy machine.
    keeping.sender = std::thread([keeper, &keeping, dataBytes] {
        const QByteArray rest(dataBytes - int(60 * kKiB), 'k');
        for (qsizetype at = 0; at < rest.size(); at += 8 * kKiB) {
            if (!keeper->SendRaw(rest.mid(at, 8 * kKiB))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        keeping.sent = keeper->SendRaw(FlushBytes());
    });
    // The parked one sends more than is left and then nothing: room is left in its socket.
    ASSERT_TRUE(parked->SendRaw(QByteArray(int(120 * kKiB), 'p')));
    ASSERT_TRUE(farmtest::WaitUntil([&] {
        return keeperEnd.Unread() > 0 && m_server->IncomingWaiting() >= 1;
    })) << "the keeper waits for room, its socket filling up";
    auto waiter = Client(QStringLiteral("waiter"));
    ASSERT_TRUE(waiter->SendRaw(
        PacketBytes(fhnr::CLIENT_CMD_SETTASKDATA, session, fhnr::Uuid::createUuid(),
                    fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(200 * kKiB, 'w'))) +
        FlushBytes()));

    EXPECT_TRUE(parked->WaitClosed()) << "it sent nothing more while others waited";
    EXPECT_TRUE(WaitForLog(QStringLiteral("while holding shared input memory")));
    // Several windows more: what it holds is still not enough for the keeper's turn.
    EXPECT_FALSE(keeper->WaitClosed(10 * m_limits.rateWindowMs))
        << "held back by its full socket, it is not slow";
    stall.Release();
    fhnr::Packet flushed;
    EXPECT_TRUE(keeper->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored) << "the keeper went on";
    EXPECT_TRUE(keeping.sent);
    EXPECT_TRUE(waiter->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored) << "the waiter went on";
}

// A payload written to its file as it arrives needs no shared room beyond its own small batch:
// with the room held by peers that wait for more, a client's upload of many batches is stored
// while they still hold it.
TEST_F(InputPathTest, AStreamedUploadNeverWaitsBehindTheSharedRoom) {
    m_limits.serverIncomingBytes = 2 * kMiB;
    StartServer();
    Attacker uploading;  // its send stops when it goes, whatever the server did
    TestPeer* uploader = &uploading.peer;
    ASSERT_TRUE(uploader->Connect(m_port));
    ASSERT_TRUE(uploader->Handshake(QStringLiteral("uploader")));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(
        uploader->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("upload")));
    ASSERT_TRUE(uploader->Sync());
    const std::size_t fillersWaiting = FillTheRoom(4);
    ASSERT_GE(fillersWaiting, 1u);
    ASSERT_GE(m_server->IncomingHeld(), 2 * kMiB);

    const QByteArray data(int(4 * kMiB), 'u');
    ASSERT_GE(data.size(), qsizetype(m_limits.streamPayloadsFrom));
    uploading.sender = std::thread([uploader, &uploading, session, data] {
        uploading.sent =
            uploader->SendRaw(PacketBytes(fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {},
                                          fhnr::EncodeCounted(QStringLiteral("big.bin"), data)) +
                              FlushBytes());
    });
    fhnr::Packet flushed;
    EXPECT_TRUE(uploader->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
    EXPECT_TRUE(uploading.sent);
    EXPECT_EQ(QFileInfo(m_dir.path() + QLatin1Char('/') + session.toWString() +
                        QStringLiteral("/resource0000.dat"))
                  .size(),
              data.size());
    EXPECT_EQ(m_server->IncomingWaiting(), fillersWaiting) << "the holders still wait";
}

// A peer that goes quiet in the middle of an upload leaves the few bytes it trickles in its
// socket until a quiet batch's worth or the rest of the payload is there, instead of costing a
// turn of the reactor each; it is not stalled while they keep coming, and it is once they stop.
TEST_F(InputPathTest, AQuietUploadsTrickleWaitsInItsSocket) {
    m_limits.stallTimeoutMs = 3000;
    m_limits.quietInputBytes = ConnectionLimits().quietInputBytes;
    StartServer();
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const QByteArray data(int(2 * kMiB), 'q');
    const QByteArray bytes = PacketBytes(fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {},
                                         fhnr::EncodeCounted(QStringLiteral("quiet.bin"), data));
    const qsizetype first = bytes.size() - qsizetype(kMiB);
    const int trickled = 12;
    const struct {
        const char* name;
        bool completes;
    } cases[] = {{"then sends the rest", true}, {"then stops", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Client(QStringLiteral("quiet"));
        ASSERT_TRUE(
            peer->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("quiet")));
        ASSERT_TRUE(peer->Sync());
        const ServerEnd end(*peer);
        ASSERT_TRUE(end.Found());
        ASSERT_TRUE(peer->SendRaw(bytes.left(first)));
        ASSERT_TRUE(farmtest::WaitUntil([&] { return end.Unread() == 0; })) << "it was read";
        // A byte every 300 ms: longer than the stall time-out in all.
        for (int i = 0; i < trickled; ++i) {
            ASSERT_TRUE(peer->SendRaw(bytes.mid(first + i, 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_EQ(end.Unread(), std::size_t(trickled)) << "its trickle waits in its socket";
        EXPECT_FALSE(peer->WaitClosed(0)) << "a peer whose bytes keep coming is not stalled";
        if (!c.completes) {
            EXPECT_TRUE(peer->WaitClosed()) << "stalled once they stop";
            continue;
        }
        ASSERT_TRUE(peer->SendRaw(bytes.mid(first + trickled) + FlushBytes()));
        fhnr::Packet flushed;
        EXPECT_TRUE(peer->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed));
        EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
    }
    EXPECT_TRUE(WaitForLog(QStringLiteral("Connection stalled in the middle of a packet")));
}

// Connections that do not log in are bounded in number (a newcomer closes the oldest of them)
// and in time (each has a deadline); a client that logs in is neither, and is served.
TEST_F(InputPathTest, ConnectionsThatDoNotLogInAreBoundedInNumberAndTime) {
    m_limits.maxBeforeLogin = 8;
    m_limits.loginDeadlineMs = 3000;
    StartServer();
    auto earlier = Client(QStringLiteral("earlier"));
    const QByteArray halfConnect = HeaderBytes(fhnr::CLIENT_CONNECT, 100) + QByteArray(1, 'c');
    std::vector<std::unique_ptr<TestPeer>> crowd;
    for (int i = 0; i < 20; ++i) {
        crowd.push_back(std::make_unique<TestPeer>());
        ASSERT_TRUE(crowd.back()->Connect(m_port));
        ASSERT_TRUE(crowd.back()->SendRaw(halfConnect));
    }
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(crowd[i]->WaitClosed()) << "the oldest, " << i;
    TestPeer fresh;
    ASSERT_TRUE(fresh.Connect(m_port));
    EXPECT_TRUE(fresh.Handshake(QStringLiteral("fresh")));
    for (int i = 12; i < 20; ++i) EXPECT_TRUE(crowd[i]->WaitClosed()) << "its deadline, " << i;
    EXPECT_TRUE(WaitForLog(QStringLiteral("did not log in within 3000 ms")));
    EXPECT_TRUE(WaitForLog(QStringLiteral("waiting to log in")));
    EXPECT_TRUE(earlier->Sync());
    EXPECT_TRUE(fresh.Sync());
}

}  // namespace
