// ListLogBench: what long task lists of ids that match nothing cost the real JobHubServer
// (see ServerProcess.h; SERVER_PROGRAM picks another build), its log above all.
//
// Case "answer": L logged-in clients (default 64) each send one CLIENT_CMD_DESTROYTASKS of N
// unknown ids (default 262,144, a 4 MiB payload) at the same moment, then ConnectionFlush;
// printed: the time until every flush is answered (from the first byte sent), the log's
// growth against the bytes sent, the server's CPU over that time, its peak resident memory,
// and a fresh client's connect (connect, CLIENT_CONNECT, CLIENT_CONNECT_ACCEPTED) every
// 20 ms meanwhile, each timed from when it was due.
// Goals: answered within 10 s, connect p99 < 50 ms, log < 1 % of the bytes received.
//
// Case "stop": a new server; S clients (default 16) each send such a list, and as soon as
// the server has taken in every list (its log says so) a client sends SERVER_TERMINATE; printed:
// the time from then until the process has exited, and its exit code. Goal: exit 0 within 5 s.
//
// Usage: ListLogBench [L [S [N]]]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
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

constexpr auto kConnectEvery = std::chrono::milliseconds(20);
constexpr int kAnswerWaitMs = 180000;

qint64 LogBytes(const QString& workingFolder) {
    qint64 bytes = 0;
    const QDir logs(workingFolder + QStringLiteral("/logs"));
    for (const QFileInfo& file : logs.entryInfoList({QStringLiteral("log_*.txt")}, QDir::Files))
        bytes += file.size();
    return bytes;
}

// One CLIENT_CMD_DESTROYTASKS of count fresh ids, as bytes on the wire.
QByteArray UnknownIdList(int count) {
    std::vector<fhnr::Uuid> ids;
    ids.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) ids.push_back(fhnr::Uuid::createUuid());
    return fhnr::MakePacket(fhnr::CLIENT_CMD_DESTROYTASKS, fhnr::Uuid::createUuid(), {}, 0,
                            fhnr::EncodeList(ids))
        .ToBytes();
}

std::vector<std::unique_ptr<TestPeer>> LoggedIn(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<TestPeer>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = ConnectedClient(port, QStringLiteral("lister %1").arg(i));
        if (client) clients.push_back(std::move(client));
    }
    return clients;
}

void AnswerCase(int lists, int ids) {
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return;
    }
    const std::uint16_t port = server.Port();
    auto clients = LoggedIn(port, lists);
    const QByteArray list = UnknownIdList(ids);
    std::printf("  answer: %zu clients, each one list of %d unknown ids (%.1f MiB)\n",
                clients.size(), ids, list.size() / 1048576.0);
    std::fflush(stdout);
    const qint64 logBefore = LogBytes(server.WorkingFolder());
    const double cpuBefore = ProcessCpuSeconds(server.Pid());

    std::atomic<bool> stop{false};
    std::vector<double> connects;
    int failedConnects = 0;
    std::thread prober([&] {
        auto due = BenchClock::now();
        while (!stop) {
            if (due > BenchClock::now()) std::this_thread::sleep_until(due);
            TestPeer peer;
            if (!(peer.Connect(port, kAnswerWaitMs) && peer.Handshake(QStringLiteral("probe"))))
                ++failedConnects;
            connects.push_back(Millis(BenchClock::now() - due));
            due += kConnectEvery;
        }
    });

    const auto start = BenchClock::now();
    std::vector<double> answeredMs(clients.size(), -1);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        senders.emplace_back([&, i] {
            TestPeer& client = *clients[i];
            if (client.SendRaw(list) && client.Sync(kAnswerWaitMs))
                answeredMs[i] = Millis(BenchClock::now() - start);
        });
    }
    for (auto& sender : senders) sender.join();
    const double allMs = Millis(BenchClock::now() - start);
    stop = true;
    prober.join();
    const double cpu = ProcessCpuSeconds(server.Pid()) - cpuBefore;

    int answered = 0;
    for (double ms : answeredMs) answered += ms >= 0 ? 1 : 0;
    const double peak = server.PeakRssMiB();
    clients.clear();
    const bool stopped = server.Stop();  // the log is whole once the server has stopped
    const qint64 logGrown = LogBytes(server.WorkingFolder()) - logBefore;
    const double received = double(list.size()) * double(answered);
    std::printf("    %d of %zu answered; all in %.0f ms; server CPU %.1f s (%.0f %%)\n", answered,
                answeredMs.size(), allMs, cpu, 100.0 * cpu / (allMs / 1000.0));
    std::printf("    log grew %.2f MiB for %.1f MiB received (%.3f %%); peak RSS %.0f MiB\n",
                logGrown / 1048576.0, received / 1048576.0,
                received > 0 ? 100.0 * double(logGrown) / received : 0.0, peak);
    std::printf(
        "    connect  %5zu probes  median %8.2f ms  p99 %9.2f ms  max %9.2f ms  failed %d\n",
        connects.size(), farmtest::Percentile(connects, 0.5), farmtest::Percentile(connects, 0.99),
        farmtest::Percentile(connects, 1.0), failedConnects);
    std::printf("    server stopped %s\n", stopped ? "with exit code 0" : "badly");
    std::fflush(stdout);
}

void StopCase(int lists, int ids) {
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return;
    }
    auto clients = LoggedIn(server.Port(), lists);
    const QByteArray list = UnknownIdList(ids);
    std::printf("  stop: %zu clients, each one list of %d unknown ids, then SERVER_TERMINATE\n",
                clients.size(), ids);
    std::fflush(stdout);
    std::vector<std::thread> senders;
    for (auto& client : clients)
        senders.emplace_back([&list, peer = client.get()] { peer->SendRaw(list); });
    for (auto& sender : senders) sender.join();
    // The stop comes once the server has taken in every list (its record of each is written
    // as the list's command starts).
    const QString started = QStringLiteral("CLIENT_CMD: Destroy tasks (%1)").arg(ids);
    const bool takenIn = farmtest::WaitUntil(
        [&] { return farmtest::ServerLogRecords(server.WorkingFolder()).filter(started).size() >= int(clients.size()); },
        kAnswerWaitMs, 50);
    if (!takenIn) std::printf("    (not every list was taken in before the stop)\n");
    const auto start = BenchClock::now();
    const bool exitedWithZero = server.Stop();
    const double stopMs = Millis(BenchClock::now() - start);
    std::printf("    exited %s after %.0f ms; log %.2f MiB\n",
                exitedWithZero ? "with code 0" : "with a failure (or not at all)", stopMs,
                LogBytes(server.WorkingFolder()) / 1048576.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    const int lists = argc > 1 ? std::atoi(argv[1]) : 64;
    const int stopLists = argc > 2 ? std::atoi(argv[2]) : 16;
    const int ids = argc > 3 ? std::atoi(argv[3]) : 262144;
    std::printf("server %s\n", qPrintable(ServerProcess().Program()));
    AnswerCase(lists, ids);
    StopCase(stopLists, ids);
    return 0;
}
