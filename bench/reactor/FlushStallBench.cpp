// FlushStallBench: how long one client's "ConnectionFlush" takes while another client's big
// resource is being stored.
//
// The real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build) in a
// working folder on the disk of the temporary folder. The storer sends a resource of U MiB
// and then flushes; meanwhile the waiter makes flush round trips, one after another (1 ms
// apart), until the storer's flush is answered; each round trip is one sample. R rounds.
// Cases:
//   0. idle: the waiter alone for 3 s (what the machine's load alone costs);
//   1. the waiter staged nothing: its flush waits for no write of its own;
//   2. the waiter queues a small task before each flush: its flush covers that task's data
//      and the queue documents, which are committed in turn with the resource.
// Goal: in case 1 the longest round trip under 20 ms.
//
// Usage: FlushStallBench [U [R]]   (default 256 3)
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

constexpr auto kPause = std::chrono::milliseconds(1);
constexpr int kLongWaitMs = 600000;

bool CreateSession(TestPeer& peer, const fhnr::Uuid& session) {
    return peer.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                     fhnr::EncodeText(QStringLiteral("flush stall"))) &&
           peer.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                     fhnr::EncodeCounted(QStringLiteral("tesrender"), QByteArray("SESSION"))) &&
           peer.Sync(kLongWaitMs);
}

// One flush round trip in milliseconds; negative when it failed.
double FlushRoundTrip(TestPeer& peer) {
    const auto start = BenchClock::now();
    if (!peer.SendCommand(QStringLiteral("ConnectionFlush")) ||
        !peer.WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr, kLongWaitMs))
        return -1;
    return Millis(BenchClock::now() - start);
}

// Round trips over this are counted: the goal's bound, to tell a stall from load noise.
constexpr double kGoalMs = 20;

void Report(const char* what, const std::vector<double>& ms, int failed) {
    const auto slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v > kGoalMs; });
    std::printf(
        "  %-38s %6zu flushes  median %6.2f ms  p99 %7.2f ms  max %7.2f ms  over %.0f ms: %ld%s\n",
        what, ms.size(), farmtest::Percentile(ms, 0.5), farmtest::Percentile(ms, 0.99),
        farmtest::Percentile(ms, 1.0), kGoalMs, static_cast<long>(slow),
        failed ? "  (some flushes failed)" : "");
    std::fflush(stdout);
}

void IdleCase(std::uint16_t port) {
    auto waiter = ConnectedClient(port, QStringLiteral("waiter"));
    if (!waiter) return;
    std::vector<double> samples;
    int failed = 0;
    const auto start = BenchClock::now();
    while (BenchClock::now() - start < std::chrono::seconds(3)) {
        const double ms = FlushRoundTrip(*waiter);
        if (ms < 0)
            ++failed;
        else
            samples.push_back(ms);
        std::this_thread::sleep_for(kPause);
    }
    Report("idle", samples, failed);
}

void StallCase(std::uint16_t port, int megabytes, int rounds, bool waiterQueues) {
    auto storer = ConnectedClient(port, QStringLiteral("storer"));
    auto waiter = ConnectedClient(port, QStringLiteral("waiter"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    if (!storer || !waiter || !CreateSession(*storer, session)) {
        std::printf("  the clients could not start\n");
        return;
    }
    // Built once: a big allocation in this process during the rounds would stall the waiter
    // here, not in the server.
    const QByteArray payload =
        fhnr::EncodeCounted(QStringLiteral("big.bin"), QByteArray(qsizetype(megabytes) << 20, 'u'));
    fhnr::PacketHeader header(fhnr::CLIENT_CMD_SETRESOURCEDATA);
    header.sessionID = session;
    header.dataLength = static_cast<std::uint32_t>(payload.size());
    const QByteArray packet = header.ToBytes() + payload;
    // Samples while the resource is still on the wire, and once the server has all of it.
    std::vector<double> samples[2];
    int failed = 0;
    double sendMs = 0;
    double storeMs = 0;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> sent{false};
        std::atomic<bool> stored{false};
        std::thread store([&] {
            const auto start = BenchClock::now();
            storer->SendRaw(packet);
            const auto sentAt = BenchClock::now();
            sent = true;
            storer->Sync(kLongWaitMs);
            sendMs += Millis(sentAt - start);
            storeMs += Millis(BenchClock::now() - sentAt);
            stored = true;
        });
        while (!stored) {
            if (waiterQueues) {
                const fhnr::Uuid task = fhnr::Uuid::createUuid();
                waiter->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                             fhnr::EncodeText(QStringLiteral("stall\\frame.png")));
                waiter->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                             fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(64, 't')));
                waiter->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                             fhnr::EncodeText(QStringLiteral("nobody")));
            }
            const bool whileSending = !sent;
            const double ms = FlushRoundTrip(*waiter);
            if (ms < 0)
                ++failed;
            else
                samples[whileSending ? 0 : 1].push_back(ms);
            waiter->ClearKept();
            std::this_thread::sleep_for(kPause);
        }
        store.join();
    }
    const char* waiterDoes = waiterQueues ? "waiter queues a task" : "waiter staged nothing";
    char what[96];
    std::snprintf(what, sizeof what, "%s, sending %d MiB", waiterDoes, megabytes);
    Report(what, samples[0], 0);
    std::snprintf(what, sizeof what, "%s, storing %d MiB", waiterDoes, megabytes);
    Report(what, samples[1], failed);
    std::printf("  %-38s %d rounds: sending %.0f ms, storing %.0f ms a round\n", "", rounds,
                sendMs / rounds, storeMs / rounds);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return 1;
    }
    std::printf("server %s\n", qPrintable(server.Program()));
    IdleCase(server.Port());
    StallCase(server.Port(), megabytes, rounds, false);
    StallCase(server.Port(), megabytes, rounds, true);
    return server.Stop() ? 0 : 1;
}
