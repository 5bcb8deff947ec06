// BudgetHoldBench: whether peers that hold what the server has received can keep the others
// waiting.
//
// The real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build) is attacked
// in four ways, each held for H seconds by sending one more byte on every attacking connection
// every 10 s (so that no connection is silent long enough to count as stalled):
//   1. hog: one logged-in client announces a CLIENT_CMD_DESTROYTASKS of 1 GiB - 16 bytes and
//      sends 16 of them;
//   2. crowd: 4,200 connections that never log in each announce a 64 KiB CLIENT_CONNECT and
//      send one byte of it;
//   3. resources: 300 logged-in clients each send a CLIENT_CMD_SETRESOURCEDATA header (8 MiB),
//      its name and one data byte;
//   4. half: 256 logged-in clients each send half of a 1 MiB - 16 CLIENT_CMD_SETTASKDATA.
// Once the attack is set up (every opening sent and five connects in a row answered within
// 20 ms each, or 30 s gone by), two
// probes run for the hold, each due at a fixed interval and timed from when it was due (so a
// stall counts for every probe it delayed): a fresh client's connect (connect,
// CLIENT_CONNECT, CLIENT_CONNECT_ACCEPTED) every 20 ms, and a small submit by a client that
// logged in before the attack (session, session data, task, task data, execute, then
// ConnectionFlush and its answer) every 100 ms.
// A probe that gets no answer within 30 s counts as failed, with the time it waited.
// Goals: connect p99 < 50 ms and submit p99 < 100 ms in every case. Also printed: how many
// attacking connections the server closed, the log lines it wrote during the case and its
// peak resident memory.
//
// The case "idle" has no attackers: the figures of the machine and the server alone.
//
// Usage: BudgetHoldBench [H [case...]]   (default 60, every case; cases: idle hog crowd
// resources half)
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

constexpr auto kConnectEvery = std::chrono::milliseconds(20);
constexpr auto kSubmitEvery = std::chrono::milliseconds(100);
constexpr auto kTrickleEvery = std::chrono::seconds(10);
constexpr int kProbeWaitMs = 120000;
// Set up: the server has taken in the attack's openings once this many connects in a row are
// answered quickly, or the time is up.
constexpr int kSettledConnects = 5;
constexpr auto kQuickConnect = std::chrono::milliseconds(20);
constexpr auto kSetUpAtMost = std::chrono::seconds(30);

struct Probes {
    std::vector<double> ms;
    int failed = 0;
};

void Report(const char* what, const Probes& probes) {
    std::printf("    %-8s %5zu probes  median %8.2f ms  p99 %9.2f ms  max %9.2f ms  failed %d\n",
                what, probes.ms.size(), farmtest::Percentile(probes.ms, 0.5),
                farmtest::Percentile(probes.ms, 0.99), farmtest::Percentile(probes.ms, 1.0),
                probes.failed);
    std::fflush(stdout);
}

// Runs probe() every interval until stop, each timed from when it was due.
Probes ProbeEvery(std::chrono::milliseconds interval, const std::atomic<bool>& stop,
                  const std::function<bool()>& probe) {
    Probes probes;
    auto due = BenchClock::now();
    while (!stop) {
        if (due > BenchClock::now()) std::this_thread::sleep_until(due);
        // A probe that failed (its handshake or flush went unanswered for 30 s or more) counts
        // with the time it waited.
        if (!probe()) ++probes.failed;
        probes.ms.push_back(Millis(BenchClock::now() - due));
        due += interval;
        // Probes that fell due while this one waited are run at once (they waited as long).
    }
    return probes;
}

bool ConnectProbe(std::uint16_t port) {
    TestPeer peer;
    return peer.Connect(port, kProbeWaitMs) && peer.Handshake(QStringLiteral("probe"));
}

bool SubmitProbe(TestPeer* client) {
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("probe"));
    client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                 fhnr::EncodeCounted(QStringLiteral("probetype"), QByteArray(512, 's')));
    client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                 fhnr::EncodeText(QStringLiteral("probe\\frame.png")));
    client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                 fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(2048, 't')));
    client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, fhnr::EncodeText("probetype"));
    const bool ok = client->Sync(kProbeWaitMs);
    client->ClearKept();
    return ok;
}

int LogLines(const QString& workingFolder) {
    int lines = 0;
    const QDir logs(workingFolder + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")})) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly)) lines += file.readAll().count('\n');
    }
    return lines;
}

// The server has closed the connection (its end of the stream or a reset is waiting), without
// waiting for anything.
bool ClosedByServer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

QByteArray Header(std::uint32_t code, std::uint32_t dataLength) {
    fhnr::PacketHeader header(code);
    header.sessionID = fhnr::Uuid::createUuid();
    header.taskID = fhnr::Uuid::createUuid();
    header.dataLength = dataLength;
    return header.ToBytes();
}

// One attack: how each attacker connects and what it sends first.
struct Attack {
    const char* name;
    int connections;
    bool logIn;
    std::function<QByteArray()> opening;
};

std::vector<Attack> Attacks() {
    const QByteArray name = fhnr::EncodeCounted(QStringLiteral("resource.bin"));
    return {
        {"idle", 0, false, nullptr},
        {"hog", 1, true,
         [] {
             return Header(fhnr::CLIENT_CMD_DESTROYTASKS, (1u << 30) - 16) + QByteArray(16, 'i');
         }},
        {"crowd", 4200, false,
         [] { return Header(fhnr::CLIENT_CONNECT, 64u << 10) + QByteArray(1, 'n'); }},
        {"resources", 300, true,
         [name] {
             return Header(fhnr::CLIENT_CMD_SETRESOURCEDATA, 8u << 20) +
                    name.left(name.size() - 2) + QByteArray(1, 'r');
         }},
        {"half", 256, true,
         [] {
             const std::uint32_t length = (1u << 20) - 16;
             return Header(fhnr::CLIENT_CMD_SETTASKDATA, length) +
                    fhnr::EncodeCounted(QStringLiteral("snapshot")) +
                    QByteArray(int(length / 2), 'h');
         }},
    };
}

void RunCase(const ServerProcess& server, const Attack& attack, int holdSeconds) {
    const std::uint16_t port = server.Port();
    std::printf("  %s: %d connections%s, held %d s\n", attack.name, attack.connections,
                attack.logIn ? " (logged in)" : "", holdSeconds);
    auto submitter = ConnectedClient(port, QStringLiteral("submitter"));
    if (!submitter) {
        std::printf("    the submitting client could not connect\n");
        return;
    }
    const int linesBefore = LogLines(server.WorkingFolder());
    std::vector<std::unique_ptr<TestPeer>> attackers;
    int opened = 0;
    for (int i = 0; i < attack.connections; ++i) {
        auto peer = std::make_unique<TestPeer>();
        if (!peer->Connect(port, 10000)) continue;
        if (attack.logIn && !peer->Handshake(QStringLiteral("attacker"))) continue;
        // The first write may itself wait while the server does not read: it goes from a
        // thread of its own below.
        attackers.push_back(std::move(peer));
        ++opened;
    }
    // The attack is set up first (see kSettledConnects); the hold is measured from then on.
    std::atomic<bool> sentAll{false};
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        for (auto& peer : attackers) peer->SendRaw(attack.opening());
        sentAll = true;
        auto next = BenchClock::now() + kTrickleEvery;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (BenchClock::now() < next) continue;
            next += kTrickleEvery;
            for (auto& peer : attackers)
                if (!stop && peer->IsOpen() && !peer->SendRaw(QByteArray(1, 't'))) peer->Close();
        }
    });
    const auto setUp = BenchClock::now();
    farmtest::WaitUntil([&] { return sentAll.load(); }, 60000);
    int quick = 0;
    while (quick < kSettledConnects && BenchClock::now() - setUp < kSetUpAtMost) {
        const auto start = BenchClock::now();
        const bool answered = ConnectProbe(port);
        quick = answered && BenchClock::now() - start < kQuickConnect ? quick + 1 : 0;
    }
    std::printf("    set up in %.0f ms%s\n", Millis(BenchClock::now() - setUp),
                quick < kSettledConnects ? " (the server did not settle)" : "");
    Probes connects;
    Probes submits;
    std::thread connectProber(
        [&] { connects = ProbeEvery(kConnectEvery, stop, [&] { return ConnectProbe(port); }); });
    std::thread submitProber([&] {
        submits = ProbeEvery(kSubmitEvery, stop, [&] { return SubmitProbe(submitter.get()); });
    });
    std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
    // Counted at the end of the hold, before the attackers fall silent.
    int closedByServer = 0;
    for (auto& peer : attackers)
        if (!peer->IsOpen() || ClosedByServer(peer->Descriptor())) ++closedByServer;
    stop = true;
    connectProber.join();
    submitProber.join();
    opener.join();
    attackers.clear();
    std::printf("    %d attackers opened, %d closed by the server; %d log lines\n", opened,
                closedByServer, LogLines(server.WorkingFolder()) - linesBefore);
    Report("connect", connects);
    Report("submit", submits);
    // The server settles before the next case.
    farmtest::WaitUntil([&] { return ConnectProbe(port); }, 60000);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    const int holdSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::vector<QByteArray> chosen;
    for (int i = 2; i < argc; ++i) chosen.push_back(argv[i]);
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return 1;
    }
    std::printf("server %s\n", qPrintable(server.Program()));
    for (const Attack& attack : Attacks()) {
        if (!chosen.empty() &&
            std::find(chosen.begin(), chosen.end(), QByteArray(attack.name)) == chosen.end())
            continue;
        RunCase(server, attack, holdSeconds);
    }
    std::printf("  server peak RSS %.0f MiB\n", server.PeakRssMiB());
    return server.Stop() ? 0 : 1;
}
