// The real desktop server at its limits: a giant announcement before and after login while
// it runs under an address-space limit, and the descriptor limit reached while clients keep
// connecting. In each case the server stays up, logs the fault once and keeps serving.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "LocalServerE2E.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

// The server's address space: its own needs (threads, Qt, the reactor) and room for work,
// but far from a reserve of the 1 GiB a header may announce.
constexpr rlim_t kAddressSpace = rlim_t(1536) << 20;

class ServerLimitsE2E : public LocalServerE2E {
protected:
    int LogCount(const QString& text) { return static_cast<int>(TodaysLog().count(text)); }
    qint64 LogBytes() {
        return QFileInfo(m_env.value(QStringLiteral("JOBHUB_WORKDIR")) +
                         QStringLiteral("/logs/log_") +
                         QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                         QStringLiteral(".txt"))
            .size();
    }
    int OpenDescriptors() {
        return static_cast<int>(
            QDir(QStringLiteral("/proc/%1/fd").arg(m_server.Pid())).entryList(QDir::Files | QDir::System).size());
    }
    // The server's CPU time so far (user and system), in clock ticks.
    long CpuTicks() {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_server.Pid()));
        if (!stat.open(QIODevice::ReadOnly)) return -1;
        // The fields after the command name (which may hold blanks) start with the state;
        // utime and stime are the 12th and 13th of them.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields[11].toLong() + fields[12].toLong() : -1;
    }
};

QByteArray Announcement(std::uint32_t code, std::uint32_t length) {
    fhnr::PacketHeader header(code);
    header.dataLength = length;
    return header.ToBytes();
}

TEST_F(ServerLimitsE2E, GiantAnnouncementsNeitherCrashNorGrowTheServer) {
    m_server.SetChildSetup([] {
        const rlimit limit{kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
    });
    StartServer();
    auto bystander = Peer(QStringLiteral("bystander"));

    // Before login only a connect-sized payload is taken: each of these is refused at its
    // header, before anything is buffered.
    const struct {
        const char* name;
        QByteArray bytes;
    } beforeLogin[] = {
        {"1 GiB resource", Announcement(fhnr::CLIENT_CMD_SETRESOURCEDATA, 1u << 30)},
        {"1 GiB of an unknown code", Announcement(0x7777, 1u << 30)},
        {"900 MiB result", Announcement(fhnr::AGENT_STATUS_TASKRESULT, 900u << 20) +
                               QByteArray(1 << 20, 'x')},
        {"a connect name of 1 MiB", Announcement(fhnr::CLIENT_CONNECT, 1u << 20)},
    };
    for (const auto& c : beforeLogin) {
        SCOPED_TRACE(c.name);
        TestPeer stranger;
        ASSERT_TRUE(stranger.Connect(m_port));
        stranger.SendRaw(c.bytes);  // the server may close before all of it is sent
        EXPECT_TRUE(stranger.WaitClosed());
        EXPECT_TRUE(bystander->Sync());
    }
    EXPECT_EQ(LogCount(QStringLiteral("is too large for message")), 4) << "one record each";

    // After login three peers announce 1 GiB results and send only a little of them: the
    // server holds what arrived, not what was announced, so all three fit its address space.
    std::vector<std::unique_ptr<TestPeer>> announcers;
    for (int i = 0; i < 3; ++i) {
        announcers.push_back(Peer(QStringLiteral("announcer %1").arg(i)));
        ASSERT_TRUE(announcers.back()->SendRaw(Announcement(fhnr::CLIENT_CMD_SETRESOURCEDATA,
                                                            1u << 30) +
                                               QByteArray(64 * 1024, 'r')));
    }
    EXPECT_TRUE(bystander->Sync());
    auto newcomer = Peer(QStringLiteral("newcomer"));
    EXPECT_TRUE(newcomer->Sync()) << "the server is up and serving";
    for (auto& announcer : announcers) announcer->Close();
    EXPECT_TRUE(bystander->Sync());
}

// The server with little address space to spare beyond what it holds at rest: a big upload
// is stored without ever being held in memory, a payload that must be held and finds no
// memory closes only its own connection (with one record), and fresh clients are served.
TEST_F(ServerLimitsE2E, BigUploadsFitALittleSpareAddressSpace) {
    constexpr rlim_t kSpare = rlim_t(192) << 20;
    constexpr int kBigBytes = 256 << 20;
    StartServer();
    const qint64 restingKiB = ServerStatusKiB("VmSize:");
    ASSERT_GT(restingKiB, 0);
    const rlim_t resting = rlim_t(restingKiB) << 10;
    const rlimit limit{resting + kSpare, resting + kSpare};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(m_server.Pid()), RLIMIT_AS, &limit, nullptr), 0);

    auto uploader = Peer(QStringLiteral("uploader"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    ASSERT_TRUE(uploader->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                               fhnr::EncodeText(QStringLiteral("big"))));
    {
        const QByteArray payload =
            fhnr::EncodeCounted(QStringLiteral("big.bin"), QByteArray(kBigBytes, 'b'));
        fhnr::PacketHeader header(fhnr::CLIENT_CMD_SETRESOURCEDATA);
        header.sessionID = session;
        header.dataLength = static_cast<std::uint32_t>(payload.size());
        ASSERT_TRUE(uploader->SendRaw(header.ToBytes()) && uploader->SendRaw(payload));
    }
    fhnr::Packet flushed;
    ASSERT_TRUE(uploader->SendCommand(QStringLiteral("ConnectionFlush")));
    ASSERT_TRUE(uploader->WaitFor(fhnr::INFO_CONNECTION_FLUSH, &flushed, 120000));
    EXPECT_EQ(flushed.header.parameter, fhnr::kFlushStored);
    EXPECT_EQ(QFileInfo(m_env.value(QStringLiteral("JOBHUB_WORKDIR")) + QLatin1Char('/') +
                        session.toWString() + QStringLiteral("/resource0000.dat"))
                  .size(),
              kBigBytes);

    // A list of task ids is held whole before it is handled: this one does not fit.
    farmtest::TestPeer lister;
    ASSERT_TRUE(lister.Connect(m_port) && lister.Handshake(QStringLiteral("lister")));
    fhnr::PacketHeader list(fhnr::CLIENT_CMD_DESTROYTASKS);
    list.sessionID = session;
    list.dataLength = kBigBytes;
    lister.SendRaw(list.ToBytes() + QByteArray(kBigBytes, '\0'));  // closed before the end
    EXPECT_TRUE(lister.WaitClosed());
    EXPECT_EQ(LogCount(QStringLiteral("Out of memory")), 1)
        << TodaysLog().right(2000).toStdString();

    EXPECT_TRUE(uploader->Sync());
    auto fresh = Peer(QStringLiteral("fresh"));
    EXPECT_TRUE(fresh->Sync()) << "the server is up and serving";
}

TEST_F(ServerLimitsE2E, OutOfDescriptorsPausesAcceptingWithoutSpinningAndLogsOnce) {
    StartServer();
    auto bystander = Peer(QStringLiteral("bystander"));
    ASSERT_TRUE(bystander->Sync());

    // Leave the server two descriptors: a few connections take them, the next must wait.
    const pid_t pid = static_cast<pid_t>(m_server.Pid());
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit limit{static_cast<rlim_t>(OpenDescriptors() + 2), original.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<std::unique_ptr<TestPeer>> takers;
    for (int i = 0; i < 2; ++i) takers.push_back(Peer(QStringLiteral("taker %1").arg(i)));
    // These wait in the backlog; accepting them fails until a descriptor frees up.
    std::vector<std::unique_ptr<TestPeer>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<TestPeer>());
        ASSERT_TRUE(waiting.back()->Connect(m_port));
        ASSERT_TRUE(waiting.back()->SendRaw(
            fhnr::MakePacket(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("waiting"))
                .ToBytes()));
    }
    ASSERT_TRUE(farmtest::WaitUntil(
        [&] { return LogCount(QStringLiteral("No descriptors left - accepting paused")) > 0; }));
    // The server keeps serving the connections it has while it waits, across several pauses.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(bystander->Sync());

    // Starved and otherwise idle, the server must not spin on the ever-readable backlog: its
    // CPU time over a measuring window (not a wait for anything) stays under 5 % of it.
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long before = CpuTicks();
    QElapsedTimer window;
    window.start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = CpuTicks() - before;
    const double windowTicks = double(window.elapsed()) * ticksPerSecond / 1000.0;
    ASSERT_GE(before, 0);
    EXPECT_LE(used, 0.05 * windowTicks) << used << " ticks of " << windowTicks;

    // Serving again within a second of descriptors freeing up.
    for (auto& taker : takers) taker->Close();
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_TRUE(waiting.front()->WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED, nullptr, 1000))
        << "accepting resumes within a second";
    for (std::size_t i = 1; i < waiting.size(); ++i)
        EXPECT_TRUE(waiting[i]->WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED)) << "accepting resumes";
    EXPECT_TRUE(bystander->Sync());
    EXPECT_EQ(LogCount(QStringLiteral("No descriptors left - accepting paused")), 1);
    EXPECT_EQ(LogCount(QStringLiteral("Failed to acceptclient connection")), 1);
}

TEST_F(ServerLimitsE2E, TextsFromPeersCostTheLogABoundedAmount) {
    StartServer();
    auto talker = Peer(QStringLiteral("talker"));
    ASSERT_TRUE(talker->Sync());
    // Every text a peer can make the server log, each as long as its payload may be; each
    // packet goes three times (the log writes identical records three times before it counts
    // them).
    const QString big(int(fhnr::kMaxTextPayload / 2) - 1, QLatin1Char('w'));
    const QString bigError = big.mid(4);  // the error form adds a code
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    const fhnr::Packet packets[] = {
        fhnr::MakePacket(fhnr::CLIENT_CMD_STRING, {}, {}, 0, fhnr::EncodeText(big)),
        fhnr::MakePacket(fhnr::CLIENT_CMD_STRING, {}, {}, 0,
                         fhnr::EncodeText(QStringLiteral("SetRenderBinPath ") + big.mid(17))),
        fhnr::MakePacket(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText(big)),
        fhnr::MakePacket(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, fhnr::EncodeText(big)),
        fhnr::MakePacket(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                         fhnr::EncodeCounted(big, QByteArray("data"))),
        fhnr::MakePacket(fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {}, 0,
                         fhnr::EncodeCounted(big, QByteArray("bytes"))),
        fhnr::MakePacket(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                         fhnr::EncodeCounted(big, QByteArray("data"))),
        fhnr::MakePacket(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, fhnr::EncodeText(big)),
        fhnr::MakePacket(fhnr::AGENT_REGISTER, {}, {}, 0, fhnr::EncodeText(big)),
        fhnr::MakePacket(fhnr::AGENT_STATUS_TASKERROR, session, task, 0,
                         fhnr::EncodeError(bigError, 5)),
        fhnr::MakePacket(fhnr::AGENT_STATUS_REQUESTRESOURCE, session, task, 0,
                         fhnr::EncodeText(big)),
        // Last: a name that every later record of this connection carries as its source.
        fhnr::MakePacket(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText(big)),
    };
    const qint64 logBefore = LogBytes();
    qint64 sent = 0;
    bool answered = true;
    bool served = false;
    std::atomic<bool> done{false};
    std::thread peers([&] {
        for (const fhnr::Packet& packet : packets) {
            const QByteArray bytes = packet.ToBytes();
            for (int i = 0; i < 3 && talker->SendRaw(bytes); ++i) sent += bytes.size();
        }
        for (int i = 0; i < 3; ++i) answered = talker->Sync() && answered;
        talker->Close();
        farmtest::TestPeer bystander;
        served = bystander.Connect(m_port) && bystander.Handshake(QStringLiteral("bystander")) &&
                 bystander.Sync();
        done = true;
    });
    // The server echoes its records to its standard output: keep reading it meanwhile, as a
    // terminal or the journal would, so the server never waits for the reader.
    while (!done) m_server.WaitForOutput("\n-- never printed --\n", 50);
    peers.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(served) << "the server still serves";
    const qint64 grown = LogBytes() - logBefore;
    EXPECT_LT(grown, sent / 100) << grown << " bytes of log for " << sent << " bytes sent";
    // A cut text still says how long it was.
    EXPECT_GT(LogCount(QStringLiteral("(%1 characters)").arg(big.size())), 0);
}

}  // namespace
