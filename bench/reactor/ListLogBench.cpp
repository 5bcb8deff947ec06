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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ListAnswer.h"
#include "ServerProcess.h"

namespace {

constexpr int kAnswerWaitMs = 180000;

void StopCase(int lists, int ids) {
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return;
    }
    auto clients = LoggedInClients(server.Port(), lists);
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
        [&] { return server.LogRecords().filter(started).size() >= clients.size(); }, kAnswerWaitMs,
        50);
    if (!takenIn) std::printf("    (not every list was taken in before the stop)\n");
    const auto start = BenchClock::now();
    const bool exitedWithZero = server.Stop();
    const double stopMs = Millis(BenchClock::now() - start);
    std::printf("    exited %s after %.0f ms; log %.2f MiB\n",
                exitedWithZero ? "with code 0" : "with a failure (or not at all)", stopMs,
                server.LogBytes() / 1048576.0);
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
    ListAnswerCase(lists, ids);
    StopCase(stopLists, ids);
    return 0;
}
