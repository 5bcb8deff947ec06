// Stored resources, session data and task data go to an agent from their files, a piece at a
// time as the agent's socket takes them: the packet is the one the whole-buffer encoding gave,
// only a piece of it is held in memory, a file changed meanwhile still sends what it held, a
// read that fails half-way closes the connection, and a peer that stops taking a file is
// closed while one that reads slowly is not.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <thread>

#include "NetServer/ClientService.h"
#include "NetServer/ServerRegistries.h"
#include "NetServer/SessionsManager.h"
#include "ServerFixture.h"
#include "fhnr/Payload.h"

namespace {

// More than one reply piece (32 KiB) and a whole packet head is ever held for a file send.
constexpr std::size_t kHeldAtMost = 128 * 1024;
// Far more than the loopback socket buffers of both ends take, so that a peer that does not
// read leaves most of it unsent.
constexpr int kBigBytes = 24 << 20;

// Bytes whose pattern does not repeat with the piece size, so a piece out of place shows.
QByteArray Pattern(int size, unsigned seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(((static_cast<unsigned>(i) + seed) * 2654435761u) >> 24);
    return bytes;
}

// The packet as the whole-buffer encoding of the store's bytes gave it.
QByteArray WholeEncoding(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                         const QByteArray& payload) {
    return fhnr::MakePacket(code, session, task, 0, payload).ToBytes();
}

QByteArray WireBytes(const fhnr::Packet& packet) {
    return packet.header.ToBytes() + packet.payload;
}

std::size_t Unread(const farmtest::TestPeer& peer) {
    int bytes = 0;
    return ::ioctl(peer.Descriptor(), FIONREAD, &bytes) == 0 && bytes > 0 ? bytes : 0;
}

class FileSendTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // Far below any file sent here: a file counted whole would close its reader.
        m_limits.serverQueuedBytes = std::size_t(1) << 20;
        StartServer();
        m_client = Client(QStringLiteral("submitter"));
    }
    // A server of its own whose peers may leave output untaken this long (its shutdown also
    // stops the log: start anew).
    void RestartWithOutputStall(int ms) {
        m_client.reset();
        m_server.reset();
        farmtest::InstallQuietServerLog(m_dir.path() + QStringLiteral("/logs/"));
        m_limits.outputStallTimeoutMs = ms;
        StartServer();
        m_client = Client(QStringLiteral("submitter"));
    }

    // A new agent, and a new session with the given data and a task with the given data,
    // executed on that agent, which then holds the session. Waits until the agent has both
    // packets unless wait is false (the agent reads nothing then).
    void RunTask(const QByteArray& sessionData = "SESSION", const QByteArray& taskData = "TASK",
                 bool wait = true) {
        m_session = fhnr::Uuid::createUuid();
        m_task = fhnr::Uuid::createUuid();
        m_agent = Agent();
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATESESSION, m_session, {}, 0,
                                   fhnr::EncodeText("scene")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, m_session, {}, 0,
                                   fhnr::EncodeCounted("tesrender", sessionData)));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_CREATETASK, m_session, m_task, 0,
                                   fhnr::EncodeText("shots\\frame1.png")));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETTASKDATA, m_session, m_task, 0,
                                   fhnr::EncodeCounted("snapshot", taskData)));
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_EXECUTETASK, m_session, m_task, 0,
                                   fhnr::EncodeText("tesrender")));
        ASSERT_TRUE(m_client->Sync());
        if (!wait) return;
        ASSERT_TRUE(m_agent->WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA));
        ASSERT_TRUE(m_agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK));
    }
    void AddResource(const QString& name, const QByteArray& bytes) {
        ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_SETRESOURCEDATA, m_session, {}, 0,
                                   fhnr::EncodeCounted(name, bytes)));
        ASSERT_TRUE(m_client->Sync());
    }
    void Request(const QString& name) {
        ASSERT_TRUE(m_agent->Send(fhnr::AGENT_STATUS_REQUESTRESOURCE, m_session, m_task, 0,
                                  fhnr::EncodeText(name)));
    }
    // Waits until bytes for the agent arrived (its request is being answered) while it reads
    // nothing, and checks that the server holds no more than a piece of them.
    void ExpectSentInPieces() {
        ASSERT_TRUE(farmtest::WaitUntil([&] { return Unread(*m_agent) > 0; }));
        const ClientServicePtr link = AgentLink();
        ASSERT_TRUE(link);
        EXPECT_LE(link->QueuedBytes(), kHeldAtMost);
    }
    // The server's connection of the current agent; null once it is closed.
    ClientServicePtr AgentLink() {
        for (const ClientServicePtr& agent : m_server->Registries().AgentConnections())
            if (agent->Address() == AddressOf(*m_agent)) return agent;
        return nullptr;
    }
    // Closed by the server without the agent reading anything (reading would let the output
    // move on): the record is there and the server let go of the connection.
    void ExpectClosedUnread(const QString& record) {
        EXPECT_TRUE(WaitForLog(record));
        EXPECT_TRUE(farmtest::WaitUntil([&] { return !AgentLink(); }));
        EXPECT_TRUE(m_agent->WaitClosed());
    }
    QString ResourceFile() const {
        const QDir folder(m_server->Sessions()->SessionFolder(m_session));
        const QStringList files = folder.entryList({QStringLiteral("resource*.dat")});
        return files.size() == 1 ? folder.filePath(files.first()) : QString();
    }

    std::unique_ptr<farmtest::TestPeer> m_client;
    std::unique_ptr<farmtest::TestPeer> m_agent;
    fhnr::Uuid m_session;
    fhnr::Uuid m_task;
};

TEST_F(FileSendTest, ResourcePacketIsTheWholeEncodingWithOnlyAPieceInMemory) {
    RunTask();
    const QString name = QStringLiteral("tex.png");
    // Head and data exactly one piece, and around it.
    const int onePiece = 32 * 1024 - int(fhnr::PacketHeader::kSize) - 4 - 2 * int(name.size());
    const struct {
        const char* what;
        int size;  // -1: no such resource
    } cases[] = {{"missing", -1},
                 {"empty", 0},
                 {"one byte", 1},
                 {"one piece", onePiece},
                 {"a byte past", onePiece + 1},
                 {"many pieces", kBigBytes + 3}};
    unsigned seed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = c.size < 0 ? QByteArray() : Pattern(c.size, ++seed);
        if (c.size >= 0) AddResource(name, bytes);
        Request(c.size < 0 ? QStringLiteral("nothing.png") : name);
        ExpectSentInPieces();
        fhnr::Packet packet;
        ASSERT_TRUE(m_agent->WaitFor(fhnr::AGENT_CMD_SETRESOURCEDATA, &packet));
        EXPECT_TRUE(WireBytes(packet) ==
                    WholeEncoding(fhnr::AGENT_CMD_SETRESOURCEDATA, m_session, fhnr::Uuid(),
                                  fhnr::EncodeResource(
                                      c.size < 0 ? QStringLiteral("nothing.png") : name, bytes)));
    }
    EXPECT_TRUE(m_agent->Sync()) << "the agent that read at its own pace is still served";
    EXPECT_FALSE(LogText().contains(QStringLiteral("closing the slowest reader")));
}

TEST_F(FileSendTest, SessionAndTaskDataAreTheWholeEncodingWithOnlyAPieceInMemory) {
    const QByteArray sessionData = Pattern(kBigBytes, 7);
    const QByteArray taskData = Pattern(kBigBytes + 5, 9);
    RunTask(sessionData, taskData, false);
    ExpectSentInPieces();
    fhnr::Packet packet;
    ASSERT_TRUE(m_agent->WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet));
    EXPECT_TRUE(WireBytes(packet) ==
                WholeEncoding(fhnr::AGENT_CMD_SETSESSIONDATA, m_session, m_task,
                              fhnr::EncodeCounted(QStringLiteral("tesrender|scene"), sessionData)));
    ASSERT_TRUE(m_agent->WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet));
    EXPECT_TRUE(
        WireBytes(packet) ==
        WholeEncoding(fhnr::AGENT_CMD_EXECUTETASK, m_session, m_task,
                      fhnr::EncodeCounted(QStringLiteral("snapshot|description:shots\\frame1.png"),
                                          taskData)));
    EXPECT_TRUE(m_agent->Sync());
}

// What happens to the stored file after the request was answered does not reach the agent:
// it gets the bytes the file held when the send started.
TEST_F(FileSendTest, FileReplacedOrRemovedMidSendStillSendsTheBytesItHeld) {
    const struct {
        const char* what;
        bool destroySession;  // else the file is replaced by a rename over it
    } cases[] = {{"replaced", false}, {"session destroyed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunTask();
        const QByteArray bytes = Pattern(kBigBytes, 3);
        AddResource(QStringLiteral("tex.png"), bytes);
        const QString file = ResourceFile();
        ASSERT_FALSE(file.isEmpty());
        Request(QStringLiteral("tex.png"));
        ExpectSentInPieces();
        if (c.destroySession) {
            ASSERT_TRUE(m_client->Send(fhnr::CLIENT_CMD_DESTROYSESSION, m_session));
            ASSERT_TRUE(farmtest::WaitUntil([&] { return !QFile::exists(file); }));
        } else {
            QFile other(file + QStringLiteral(".new"));
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            ASSERT_EQ(other.write(Pattern(kBigBytes, 99)), kBigBytes);
            other.close();
            ASSERT_EQ(::rename(QFile::encodeName(other.fileName()).constData(),
                               QFile::encodeName(file).constData()),
                      0);
        }
        fhnr::Packet packet;
        ASSERT_TRUE(m_agent->WaitFor(fhnr::AGENT_CMD_SETRESOURCEDATA, &packet));
        EXPECT_TRUE(WireBytes(packet) ==
                    WholeEncoding(fhnr::AGENT_CMD_SETRESOURCEDATA, m_session, fhnr::Uuid(),
                                  fhnr::EncodeResource(QStringLiteral("tex.png"), bytes)));
    }
}

// The length is on the wire before the bytes are read: a file cut short in place leaves no way
// to finish the packet, so the connection goes, with a record that says why.
TEST_F(FileSendTest, FileCutShortMidSendClosesTheConnectionAndIsLogged) {
    RunTask();
    AddResource(QStringLiteral("tex.png"), Pattern(kBigBytes));
    const QString file = ResourceFile();
    Request(QStringLiteral("tex.png"));
    ExpectSentInPieces();
    ASSERT_TRUE(QFile::resize(file, 1 << 20));
    EXPECT_TRUE(m_agent->WaitClosed());
    EXPECT_TRUE(m_agent->TakeKept(fhnr::AGENT_CMD_SETRESOURCEDATA).empty())
        << "no whole packet reached the agent";
    ASSERT_TRUE(
        WaitForLog(QStringLiteral("Sending failed half-way: resource 'tex.png' ended at byte")));
    EXPECT_TRUE(m_client->Sync()) << "the other connections are still served";
}

// A peer that takes none of a file for the output stall time is closed as not reading; one
// that takes it slowly, a little at a time, gets all of it and stays.
TEST_F(FileSendTest, PeerThatStopsTakingAFileIsClosedOneThatReadsSlowlyIsNot) {
    constexpr int kOutputStallMs = 4000;
    // Slower than the link by far: the file stays pending for several stall times.
    constexpr int kSlowReadBytes = 64 * 1024;
    constexpr int kSlowFileBytes = 16 << 20;
    RestartWithOutputStall(kOutputStallMs);
    const struct {
        const char* what;
        bool reads;
    } cases[] = {{"stops reading", false}, {"reads slowly", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunTask();
        const QByteArray bytes = Pattern(kSlowFileBytes, 5);
        AddResource(QStringLiteral("tex.png"), bytes);
        Request(QStringLiteral("tex.png"));
        ExpectSentInPieces();
        if (!c.reads) {
            ExpectClosedUnread(QStringLiteral("no byte of pending output taken for"));
            continue;
        }
        // Far slower than the socket could go, but never a stall time without a byte taken.
        const QByteArray expected =
            WholeEncoding(fhnr::AGENT_CMD_SETRESOURCEDATA, m_session, fhnr::Uuid(),
                          fhnr::EncodeResource(QStringLiteral("tex.png"), bytes));
        QByteArray got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        char buffer[kSlowReadBytes];
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd waitFor{m_agent->Descriptor(), POLLIN, 0};
            if (::poll(&waitFor, 1, kOutputStallMs) <= 0) continue;
            const ssize_t n =
                ::recv(m_agent->Descriptor(), buffer,
                       std::min<qsizetype>(sizeof buffer, expected.size() - got.size()), 0);
            ASSERT_GT(n, 0) << "the slow reader was closed";
            got.append(buffer, static_cast<qsizetype>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // paces the slow link
        }
        EXPECT_TRUE(got == expected);
        EXPECT_TRUE(m_agent->Sync());
        for (const QString& line : LogText().split(QLatin1Char('\n')))
            EXPECT_FALSE(line.contains(AddressOf(*m_agent)) &&
                         line.contains(QStringLiteral("peer not reading")))
                << line.toStdString();
    }
}

// Every file on its way holds a descriptor: a peer that keeps asking without taking what it
// was sent is closed before it can make the server hold many.
TEST_F(FileSendTest, PeerAskingForFilesFasterThanItReadsIsClosed) {
    RunTask();
    AddResource(QStringLiteral("tex.png"), Pattern(kBigBytes));
    for (int i = 0; i < 64; ++i)
        m_agent->Send(fhnr::AGENT_STATUS_REQUESTRESOURCE, m_session, m_task, 0,
                      fhnr::EncodeText("tex.png"));  // fails once the server has closed
    ExpectClosedUnread(QStringLiteral("files already waiting to be sent - peer not reading"));
    EXPECT_TRUE(m_client->Sync());
}

// A peer closed for not reading is reset: the output queued for it in the server's socket is
// dropped with the connection, instead of the kernel keeping it (and the close behind it) for
// a peer whose window stays shut, and the peer learns at once that it was closed.
TEST_F(FileSendTest, APeerClosedForNotReadingIsResetAndNothingIsKeptForIt) {
    RestartWithOutputStall(2000);
    const struct {
        const char* what;
        int moreRequests;  // sent once the first file's bytes fill the sockets
        const char* record;
    } cases[] = {{"stops taking a file", 0, "no byte of pending output taken for"},
                 {"asks for more files than it takes", 16, "files already waiting to be sent"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunTask();
        AddResource(QStringLiteral("tex.png"), Pattern(kBigBytes));
        Request(QStringLiteral("tex.png"));
        ExpectSentInPieces();
        for (int i = 0; i < c.moreRequests; ++i) Request(QStringLiteral("tex.png"));
        ASSERT_TRUE(WaitForLog(QString::fromLatin1(c.record)));
        ExpectResetUnread(*m_agent);
        m_client = Client(QStringLiteral("submitter"));  // a fresh log record for the next row
    }
    EXPECT_TRUE(m_client->Sync());
}

}  // namespace
