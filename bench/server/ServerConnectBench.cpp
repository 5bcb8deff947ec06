// ServerConnectBench: how fast the server takes connections and answers CLIENT_CONNECT.
//
// For each N (default 1, 100, 1000; or the numbers given on the command line) a fresh
// in-process server (testing mode, OS-chosen port on 127.0.0.1) receives N clients:
//   - connect phase: the clients connect and complete the handshake one after another;
//     reported as connections per second;
//   - round trips: with all N connections held open, each client sends CLIENT_CONNECT and
//     waits for CLIENT_CONNECT_ACCEPTED, several rounds; median and 99th percentile;
//   - burst: all N send CLIENT_CONNECT at once and the time until each reply is read;
//     median and 99th percentile.
#include <poll.h>
#include <sys/resource.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/NetServerImpl.h"
#include "fhnr/Payload.h"

namespace {

using Clock = std::chrono::steady_clock;
using farmtest::Percentile;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

bool RunFor(int clients, int rounds) {
    QTemporaryDir dir;
    NetServerImpl server(0, dir.path(), true, true);
    if (!server.Start()) return false;
    server.WaitForLaunch();
    if (server.LaunchStatus() != fhnr::Launched) return false;
    const std::uint16_t port = server.ListeningPort();

    std::vector<std::unique_ptr<farmtest::TestPeer>> peers;
    const auto connectStart = Clock::now();
    for (int i = 0; i < clients; ++i) {
        auto peer = std::make_unique<farmtest::TestPeer>();
        if (!peer->Connect(port) || !peer->Handshake(QStringLiteral("bench"))) {
            std::fprintf(stderr, "client %d failed to connect\n", i);
            return false;
        }
        peers.push_back(std::move(peer));
    }
    const double connectSeconds =
        std::chrono::duration<double>(Clock::now() - connectStart).count();

    std::vector<double> roundTrips;
    for (int r = 0; r < rounds; ++r)
        for (auto& peer : peers) {
            const auto start = Clock::now();
            if (!peer->Handshake(QStringLiteral("bench"))) return false;
            roundTrips.push_back(Micros(Clock::now() - start));
        }

    std::vector<double> burst;
    const QByteArray connect =
        fhnr::MakePacket(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("bench")).ToBytes();
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (auto& peer : peers)
            if (!peer->SendRaw(connect)) return false;
        for (auto& peer : peers) {
            if (!peer->WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED)) return false;
            burst.push_back(Micros(Clock::now() - start));
        }
    }

    std::printf(
        "%5d clients: %9.0f connections/s | round trip median %7.1f us p99 %7.1f us | "
        "burst reply median %9.1f us p99 %9.1f us\n",
        clients, clients / connectSeconds, Percentile(roundTrips, 0.5),
        Percentile(roundTrips, 0.99), Percentile(burst, 0.5), Percentile(burst, 0.99));
    peers.clear();
    server.Shutdown();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 100, 1000};
    for (int clients : counts) {
        const int rounds = clients >= 1000 ? 5 : clients >= 100 ? 20 : 2000;
        if (!RunFor(clients, rounds)) return 1;
    }
    return 0;
}
