/*
 * Measures a server under a burst of long id lists while a separate thread keeps opening new
 * connections. ListAnswerCase logs its clients in first, builds one packet that they share, then
 * gives each client a sender thread. Senders and prober write to separate results, which are read
 * after their threads are joined. Log growth is worked out last, once the server has stopped.
 */
#include "ListAnswer.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

constexpr auto kConnectEvery = std::chrono::milliseconds(20);
constexpr int kAnswerWaitMs = 180000;

}  // namespace

QByteArray UnknownIdList(int count) {
    std::vector<fhnr::Uuid> ids;
    ids.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) ids.push_back(fhnr::Uuid::createUuid());
    // The session id is fresh as well, so neither it nor the task ids name anything the server
    // holds.
    return fhnr::MakePacket(fhnr::CLIENT_CMD_DESTROYTASKS, fhnr::Uuid::createUuid(), {}, 0,
                            fhnr::EncodeList(ids))
        .ToBytes();
}

std::vector<std::unique_ptr<TestPeer>> LoggedInClients(std::uint16_t port, int count) {
    std::vector<std::unique_ptr<TestPeer>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = ConnectedClient(port, QStringLiteral("lister %1").arg(i));
        // A client that could not log in is left out, so callers go by the size of the result and
        // not by count.
        if (client) clients.push_back(std::move(client));
    }
    return clients;
}

void ListAnswerCase(int lists, int ids) {
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return;
    }
    const std::uint16_t port = server.Port();
    auto clients = LoggedInClients(port, lists);
    const QByteArray list = UnknownIdList(ids);
    std::printf("  answer: %zu clients, each one list of %d unknown ids (%.1f MiB)\n",
                clients.size(), ids, list.size() / 1048576.0);
    std::fflush(stdout);
    // Both baselines are taken after the logins, which keeps the cost of those out of the figures.
    const qint64 logBefore = server.LogBytes();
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
            // Measured from the due time, so a stall also shows in the probes it delayed: one due
            // at 20 ms that starts at 50 and takes 5 counts as 35. Failed probes are recorded too.
            connects.push_back(Millis(BenchClock::now() - due));
            due += kConnectEvery;
        }
    });

    const auto start = BenchClock::now();
    // -1 marks a client without an answer. The vector has its full size before the threads start
    // and each writes its own element, so no lock is needed.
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
    // The prober may be in the middle of a connect, so its results are read after this join. The
    // CPU figure below therefore includes serving the probes.
    prober.join();
    const double cpu = ProcessCpuSeconds(server.Pid()) - cpuBefore;

    int answered = 0;
    for (double ms : answeredMs) answered += ms >= 0 ? 1 : 0;
    const double peak = server.PeakRssMiB();
    clients.clear();
    const bool stopped = server.Stop();  // the log is whole once the server has stopped
    const qint64 logGrown = server.LogBytes() - logBefore;
    // Counts just the lists that were answered: 60 answers to 4 MiB lists make 240 MiB, against
    // which 1.2 MiB of log is 0.5 %. With no answers the percentage is printed as 0 instead of
    // dividing by zero.
    const double received = double(list.size()) * double(answered);
    std::printf(
        "    %d of %zu answered; all in %.0f ms; server CPU %.1f s (%.0f %%)   goal all within "
        "10000 ms\n",
        answered, answeredMs.size(), allMs, cpu, 100.0 * cpu / (allMs / 1000.0));
    std::printf(
        "    log grew %.2f MiB for %.1f MiB received (%.3f %%); peak RSS %.0f MiB   goal log < 1 "
        "%%\n",
        logGrown / 1048576.0, received / 1048576.0,
        received > 0 ? 100.0 * double(logGrown) / received : 0.0, peak);
    std::printf(
        "    connect  %5zu probes  median %8.2f ms  p99 %9.2f ms  max %9.2f ms  failed %d   goal "
        "p99 < 50 ms\n",
        connects.size(), farmtest::Percentile(connects, 0.5), farmtest::Percentile(connects, 0.99),
        farmtest::Percentile(connects, 1.0), failedConnects);
    std::printf("    server stopped %s\n", stopped ? "with exit code 0" : "badly");
    std::fflush(stdout);
}
