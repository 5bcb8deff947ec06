// The real desktop server at its limits: a giant announcement before and after login while
// it runs under an address-space limit, and the descriptor limit reached while clients keep
// connecting. In each case the server stays up, logs the fault once and keeps serving.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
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
    int CaughtUpCount(const QString& text) { return static_cast<int>(CaughtUpLog().count(text)); }
    qint64 LogBytes() {
        return QFileInfo(m_env.value(QStringLiteral("JOBHUB_WORKDIR")) +
                         QStringLiteral("/logs/log_") +
                         QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                         QStringLiteral(".txt"))
            .size();
    }
    // Every descriptor, those of folders too (the server holds its working folder open).
    int OpenDescriptors() {
        return static_cast<int>(
            QDir(QStringLiteral("/proc/%1/fd").arg(m_server.Pid()))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                .size());
    }
    // Leaves the server two descriptors beyond those it has open; *original gets its limit to
    // restore.
    void LeaveTheServerTwoDescriptors(rlimit* original) {
        const pid_t pid = static_cast<pid_t>(m_server.Pid());
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, original), 0);
        const rlimit limit{static_cast<rlim_t>(OpenDescriptors() + 2), original->rlim_max};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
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
        {"900 MiB result",
         Announcement(fhnr::AGENT_STATUS_TASKRESULT, 900u << 20) + QByteArray(1 << 20, 'x')},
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
    EXPECT_EQ(CaughtUpCount(QStringLiteral("is too large for message")), 4) << "one record each";

    // After login three peers announce 1 GiB results and send only a little of them: the
    // server holds what arrived, not what was announced, so all three fit its address space.
    std::vector<std::unique_ptr<TestPeer>> announcers;
    for (int i = 0; i < 3; ++i) {
        announcers.push_back(Peer(QStringLiteral("announcer %1").arg(i)));
        ASSERT_TRUE(announcers.back()->SendRaw(
            Announcement(fhnr::CLIENT_CMD_SETRESOURCEDATA, 1u << 30) + QByteArray(64 * 1024, 'r')));
    }
    EXPECT_TRUE(bystander->Sync());
    auto newcomer = Peer(QStringLiteral("newcomer"));
    EXPECT_TRUE(newcomer->Sync()) << "the server is up and serving";
    for (auto& announcer : announcers) announcer->Close();
    EXPECT_TRUE(bystander->Sync());
}

// The server with little address space to spare beyond what it holds at rest: a big upload
// is stored without ever being held in memory, payloads that must be held and find no memory
// close only their own connections (with one record each), and fresh clients are served.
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

    // Lists of task ids are held whole while they arrive: with the spare address space all but
    // used up, not all of 24 large ones arriving at once fit. Each one that finds no
    // memory closes its own connection with one record; the others are still being read.
    const rlim_t tight = (rlim_t(ServerStatusKiB("VmSize:")) << 10) + (rlim_t(8) << 20);
    const rlimit tightLimit{tight, limit.rlim_max};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(m_server.Pid()), RLIMIT_AS, &tightLimit, nullptr), 0);
    constexpr int kListers = 24;
    std::vector<std::unique_ptr<TestPeer>> listers;
    for (int i = 0; i < kListers; ++i) {
        listers.push_back(Peer(QStringLiteral("lister %1").arg(i)));
        fhnr::PacketHeader list(fhnr::CLIENT_CMD_DESTROYTASKS);
        list.sessionID = session;
        list.dataLength = fhnr::kMaxListPayload;
        // All but the last identifier, so that none is handled.
        listers.back()->SendRaw(list.ToBytes() + QByteArray(int(list.dataLength) - 16, '\0'));
    }
    ASSERT_TRUE(farmtest::WaitUntil([&] { return LogCount(QStringLiteral("Out of memory")) > 0; }))
        << TodaysLog().right(2000).toStdString();
    const auto Closed = [&] {
        int closed = 0;
        for (auto& lister : listers) closed += lister->WaitClosed(10) ? 1 : 0;
        return closed;
    };
    EXPECT_TRUE(farmtest::WaitUntil([&] {
        return Closed() == LogCount(QStringLiteral("Out of memory"));
    })) << Closed()
        << " closed";
    EXPECT_LT(Closed(), kListers) << "only the connections that found no memory";
    ASSERT_EQ(::prlimit(static_cast<pid_t>(m_server.Pid()), RLIMIT_AS, &limit, nullptr), 0);
    listers.clear();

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
    QElapsedTimer shortage;
    shortage.start();
    LeaveTheServerTwoDescriptors(&original);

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
    // Said when it started, then once a housekeeping period (a second) while it lasted, with
    // the number of pauses since the record before.
    const QString started = QStringLiteral("No descriptors left - accepting paused, retrying");
    EXPECT_EQ(CaughtUpCount(started), 1);
    const int periods = CaughtUpCount(QStringLiteral("more times since the last record")) / 2;
    EXPECT_LE(periods, shortage.elapsed() / 1000 + 2);
    EXPECT_EQ(CaughtUpCount(QStringLiteral("No descriptors left - accepting paused")), 1 + periods);
    EXPECT_EQ(CaughtUpCount(QStringLiteral("Failed to acceptclient connection")), 1 + periods);
}

// With no descriptor left, a newcomer takes the descriptor of the oldest connection that has
// not logged in, so a crowd that connects and never logs in cannot keep clients in the backlog.
TEST_F(ServerLimitsE2E, AtTheDescriptorLimitANewcomerTakesTheDescriptorOfOneNotLoggedIn) {
    StartServer();
    auto bystander = Peer(QStringLiteral("bystander"));
    ASSERT_TRUE(bystander->Sync());
    const pid_t pid = static_cast<pid_t>(m_server.Pid());
    rlimit original{};
    LeaveTheServerTwoDescriptors(&original);

    // More that never finish their connect than there are descriptors left.
    std::vector<std::unique_ptr<TestPeer>> crowd;
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(std::make_unique<TestPeer>());
        ASSERT_TRUE(crowd.back()->Connect(m_port));
        fhnr::PacketHeader header(fhnr::CLIENT_CONNECT);
        header.dataLength = 100;
        ASSERT_TRUE(crowd.back()->SendRaw(header.ToBytes() + QByteArray(1, 'c')));
    }
    ASSERT_TRUE(bystander->Sync());
    // Well before the crowd's stall time-out or login deadline would free a descriptor.
    constexpr int kServedWithinMs = 5000;
    TestPeer fresh;
    ASSERT_TRUE(fresh.Connect(m_port));
    ASSERT_TRUE(fresh.SendRaw(
        fhnr::MakePacket(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("fresh")).ToBytes()));
    EXPECT_TRUE(fresh.WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED, nullptr, kServedWithinMs));
    EXPECT_TRUE(crowd.front()->WaitClosed()) << "the oldest that had not logged in made room";
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_TRUE(bystander->Sync());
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
    CaughtUpLog();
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
    CaughtUpLog();
    const qint64 grown = LogBytes() - logBefore;
    EXPECT_LT(grown, sent / 100) << grown << " bytes of log for " << sent << " bytes sent";
    // A cut text still says how long it was.
    EXPECT_GT(CaughtUpCount(QStringLiteral("(%1 characters)").arg(big.size())), 0);
}

// Every code a peer may send, but the two that stop the server.
std::vector<std::uint32_t> FuzzCodes() {
    std::vector<std::uint32_t> codes;
#define FUZZ_CODE(name, value, form) codes.push_back(value);
    FHNR_MESSAGE_TABLE(FUZZ_CODE)
#undef FUZZ_CODE
    codes.erase(std::remove_if(codes.begin(), codes.end(),
                               [](std::uint32_t code) {
                                   return code == fhnr::SERVER_TERMINATE ||
                                          code == fhnr::SERVER_HOSTAPPCONNECTION;
                               }),
                codes.end());
    return codes;
}

// One packet as a fuzzer makes it: a code of the table (now and then any number), a payload
// of random bytes and mostly small size (now and then 1-3 MiB), a length that is now and then
// not the payload's, a version that is now and then wrong; or plain garbage.
QByteArray FuzzedBytes(std::mt19937& random, const std::vector<std::uint32_t>& codes,
                       const std::vector<fhnr::Uuid>& ids) {
    const auto chance = [&](int percent) { return int(random() % 1000) < percent * 10; };
    if (chance(5)) {
        QByteArray garbage(int(random() % 200 + 1), '\0');
        for (char& c : garbage) c = char(random());
        return garbage;
    }
    std::uint32_t code = codes[random() % codes.size()];
    if (chance(5)) code = random();
    if (code == fhnr::SERVER_TERMINATE || code == fhnr::SERVER_HOSTAPPCONNECTION)
        code = fhnr::CLIENT_CMD_REQAGENTLIST;
    int size = int(random() % 64);
    if (chance(20)) size = int(random() % 4096);
    if (random() % 500 == 0) size = int((1 << 20) + random() % (2 << 20));
    QByteArray payload(size, '\0');
    for (char& c : payload) c = char(random());
    fhnr::PacketHeader header(code);
    header.sessionID = ids[random() % ids.size()];
    header.taskID = ids[random() % ids.size()];
    header.parameter = random() % 4;
    header.dataLength = static_cast<std::uint32_t>(payload.size());
    if (chance(3)) header.dataLength = random() % (8 << 20);
    if (chance(2)) header.version = random();
    return header.ToBytes() + payload;
}

// Peers send what a fuzzer makes of the protocol, before and after login, and leave (now and
// then in the middle of a packet): afterwards the server holds no connection of theirs and
// still serves. Then it stops, in order and with exit code 0 (the fixture checks it), while
// hundreds of peers are in the middle of announcing more than it takes in at once.
TEST_F(ServerLimitsE2E, FuzzedPeersLeaveNoConnectionBehindAndTheStopIsClean) {
    StartServer();
    auto bystander = Peer(QStringLiteral("bystander"));
    ASSERT_TRUE(bystander->Sync());
    const int descriptorsBefore = OpenDescriptors();
    const std::vector<std::uint32_t> codes = FuzzCodes();
    std::vector<fhnr::Uuid> ids(8);
    for (fhnr::Uuid& id : ids) id = fhnr::Uuid::createUuid();
    ids.push_back(fhnr::Uuid());
    constexpr int kFuzzers = 8;
    constexpr int kPackets = 20000;
    std::atomic<int> sent{0};
    std::atomic<int> running{kFuzzers};
    std::vector<std::thread> fuzzers;
    for (int f = 0; f < kFuzzers; ++f) {
        fuzzers.emplace_back([&, f] {
            std::mt19937 random(7919u * (f + 1));
            while (sent < kPackets) {
                TestPeer peer;
                if (!peer.Connect(m_port)) continue;
                // A peer the server stops reading gives up after a while, as a real one would.
                const timeval patience{2, 0};
                ::setsockopt(peer.Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &patience,
                             sizeof patience);
                if (random() % 4 != 0) peer.Handshake(QStringLiteral("fuzzer %1").arg(f));
                const int burst = int(random() % 300) + 1;
                for (int i = 0; i < burst && sent < kPackets; ++i, ++sent) {
                    QByteArray bytes = FuzzedBytes(random, codes, ids);
                    if (random() % 50 == 0) bytes.truncate(int(random() % bytes.size()));
                    if (!peer.SendRaw(bytes)) break;
                }
            }
            --running;
        });
    }
    // The server echoes its records to its standard output: keep reading it meanwhile, as a
    // terminal or the journal would, so the server never waits for the reader.
    while (running > 0) m_server.WaitForOutput("\n-- never printed --\n", 50);
    for (std::thread& fuzzer : fuzzers) fuzzer.join();

    EXPECT_TRUE(farmtest::WaitUntil([&] {
        m_server.WaitForOutput("\n-- never printed --\n", 10);
        return OpenDescriptors() <= descriptorsBefore;
    })) << OpenDescriptors()
        << " descriptors open, " << descriptorsBefore << " before";
    EXPECT_TRUE(bystander->Sync()) << "the server still serves";
    auto fresh = Peer(QStringLiteral("fresh"));
    EXPECT_TRUE(fresh->Sync());

    constexpr int kHolders = 300;
    std::vector<std::unique_ptr<TestPeer>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(Peer(QStringLiteral("holder %1").arg(i)));
        ASSERT_TRUE(holders.back()->SendRaw(
            Announcement(fhnr::CLIENT_CMD_SETTASKDATA, (1u << 20) - 16) +
            fhnr::EncodeCounted(QStringLiteral("snapshot")) + QByteArray(100, 'h')));
    }
    EXPECT_TRUE(bystander->Sync());
    StopServer();
    for (auto& holder : holders) EXPECT_TRUE(holder->WaitClosed());
}

}  // namespace
