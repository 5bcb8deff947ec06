// StallProbeBench: how long a fresh client waits for its connect answer while other clients
// load the server.
//
// The real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build) is probed by
// fresh clients, one after another: connect, CLIENT_CONNECT, CLIENT_CONNECT_ACCEPTED; the time
// of each round trip is one sample. Three cases:
// A probe is due every 5 ms and its wait is counted from when it was due (see Probes).
//   1. idle: nothing else happens;
//   2. task lists: T tasks are queued (one agent of their type, disabled, so they stay
//      pending), then four clients that never read ask for the full task list R times each;
//      probes run for 3 s from the first request;
//   3. upload: one client uploads a resource of U MiB; probes run until the server has taken
//      it (the uploader's ConnectionFlush is answered). The parked agent has left by then,
//      so the T tasks fail meanwhile (no agent of their type), one by one;
//   4. destroy: one client destroys D of the T tasks (each has a data file) with one
//      CLIENT_CMD_DESTROYTASKS; probes run until its ConnectionFlush is answered.
// Goals: 99th percentile under 20 ms in cases 2 and 3; every connect under 50 ms in case 4.
//
// Usage: StallProbeBench [T [U [R [D]]]]   (default 10000 512 10 4000)
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

// Probes are due every kProbeInterval; each one's wait is counted from when it was due, so a
// stall of the server counts for every probe that would have been made meanwhile (a fresh
// client arriving at any moment of the stall), not just the one that ran into it.
constexpr auto kProbeInterval = std::chrono::milliseconds(5);

struct Probes {
    std::vector<double> ms;
    int failed = 0;
    BenchClock::time_point due = BenchClock::now();
};

void ProbeOnce(std::uint16_t port, Probes* probes) {
    const auto now = BenchClock::now();
    if (probes->due > now) std::this_thread::sleep_until(probes->due);
    TestPeer peer;
    if (peer.Connect(port, 60000) && peer.Handshake(QStringLiteral("probe")))
        probes->ms.push_back(Millis(BenchClock::now() - probes->due));
    else
        ++probes->failed;
    probes->due += kProbeInterval;
}

// Runs the probes that fell due while the last one waited, so that a stall at the end of a
// case counts for the whole of it.
void CatchUp(std::uint16_t port, Probes* probes) {
    while (probes->due < BenchClock::now()) ProbeOnce(port, probes);
}

void Report(const char* what, const Probes& probes) {
    std::printf("  %-34s %5zu probes  median %8.2f ms  p99 %8.2f ms  max %8.2f ms%s\n", what,
                probes.ms.size(), farmtest::Percentile(probes.ms, 0.5),
                farmtest::Percentile(probes.ms, 0.99), farmtest::Percentile(probes.ms, 1.0),
                probes.failed ? "  (some probes failed)" : "");
    std::fflush(stdout);
}

// The tasks the cases queue, for the destroy case.
struct QueuedTasks {
    fhnr::Uuid session;
    std::vector<fhnr::Uuid> tasks;
};

// T pending tasks: an agent of their type connects and is disabled, so nothing runs.
bool QueueTasks(std::uint16_t port, int count, std::unique_ptr<TestPeer>* agent,
                QueuedTasks* queued) {
    *agent = std::make_unique<TestPeer>();
    if (!(*agent)->Connect(port) ||
        !(*agent)->RegisterAgent(QStringLiteral("parked"), QStringLiteral("tesrender")))
        return false;
    auto client = ConnectedClient(port, QStringLiteral("submitter"));
    if (!client) return false;
    client->Send(fhnr::CLIENT_CMD_REQAGENTLIST);
    if (!client->Sync(60000)) return false;
    for (const fhnr::Packet& p : client->TakeKept(fhnr::INFO_AGENT_DETAILS)) {
        QString text;
        fhnr::DecodeText(p.payload, &text);
        client->SendCommand(QStringLiteral("DisableAgent") + text.section(QLatin1Char('@'), 2));
    }
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    queued->session = session;
    client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("stall probe"));
    client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                 fhnr::EncodeCounted(QStringLiteral("tesrender"), QByteArray("SESSION")));
    const QString padding(160, QLatin1Char('d'));
    const QByteArray data = fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray(64, 't'));
    const QByteArray type = fhnr::EncodeText(QStringLiteral("tesrender"));
    const auto start = BenchClock::now();
    for (int i = 0; i < count; ++i) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        queued->tasks.push_back(task);
        client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                     fhnr::EncodeText(QStringLiteral("probe\\frame%1-%2.png").arg(i).arg(padding)));
        client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0, data);
        client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, type);
        if (i % 1000 == 999 && !client->Sync(600000)) return false;
        client->ClearKept();
    }
    const bool ok = client->Sync(600000);
    std::printf("  queued %d tasks in %.1f s\n", count, Millis(BenchClock::now() - start) / 1000);
    return ok;
}

void TaskListCase(std::uint16_t port, int taskCount, int rounds, QueuedTasks* queued) {
    std::unique_ptr<TestPeer> agent;
    if (!QueueTasks(port, taskCount, &agent, queued)) {
        std::printf("  queueing the tasks failed\n");
        return;
    }
    std::vector<std::unique_ptr<TestPeer>> sleepers;
    for (int i = 0; i < 4; ++i)
        sleepers.push_back(ConnectedClient(port, QStringLiteral("sleeper")));
    std::atomic<bool> requested{false};
    std::thread requester([&] {
        for (int round = 0; round < rounds; ++round)
            for (auto& sleeper : sleepers)
                if (sleeper) sleeper->Send(fhnr::CLIENT_CMD_REQTASKLIST);
        requested = true;
    });
    Probes probes;
    const auto start = BenchClock::now();
    while (!requested || BenchClock::now() - start < std::chrono::seconds(3))
        ProbeOnce(port, &probes);
    requester.join();
    CatchUp(port, &probes);
    char what[64];
    std::snprintf(what, sizeof what, "four sleepers ask %d times each", rounds);
    Report(what, probes);
}

// Probes while work runs on a thread of its own (at least 50 of them), then the probes that
// fell due meanwhile.
Probes ProbeDuring(std::uint16_t port, const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    Probes probes;
    while (!done || probes.ms.size() < 50) ProbeOnce(port, &probes);
    worker.join();
    CatchUp(port, &probes);
    return probes;
}

void UploadCase(std::uint16_t port, int megabytes) {
    auto uploader = ConnectedClient(port, QStringLiteral("uploader"));
    if (!uploader) return;
    const Probes probes = ProbeDuring(port, [&] {
        const QByteArray payload = fhnr::EncodeCounted(
            QStringLiteral("big.bin"), QByteArray(qsizetype(megabytes) << 20, 'u'));
        fhnr::PacketHeader header(fhnr::CLIENT_CMD_SETRESOURCEDATA);
        header.sessionID = fhnr::Uuid::createUuid();
        header.dataLength = static_cast<std::uint32_t>(payload.size());
        uploader->SendRaw(header.ToBytes() + payload);
        uploader->Sync(600000);
    });
    char what[64];
    std::snprintf(what, sizeof what, "another client uploads %d MiB", megabytes);
    Report(what, probes);
}

void DestroyCase(std::uint16_t port, const QueuedTasks& queued, int count) {
    auto destroyer = ConnectedClient(port, QStringLiteral("destroyer"));
    if (!destroyer) return;
    const std::vector<fhnr::Uuid> doomed(
        queued.tasks.begin(),
        queued.tasks.begin() + std::min<std::size_t>(count, queued.tasks.size()));
    const Probes probes = ProbeDuring(port, [&] {
        destroyer->Send(fhnr::CLIENT_CMD_DESTROYTASKS, queued.session, {}, 0,
                        fhnr::EncodeList(doomed));
        destroyer->Sync(600000);
    });
    char what[64];
    std::snprintf(what, sizeof what, "another client destroys %zu tasks", doomed.size());
    Report(what, probes);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int taskCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int uploadMiB = argc > 2 ? std::atoi(argv[2]) : 512;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
    const int destroyCount = argc > 4 ? std::atoi(argv[4]) : 4000;
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return 1;
    }
    std::printf("server %s\n", qPrintable(server.Program()));
    Probes idle;
    for (int i = 0; i < 300; ++i) ProbeOnce(server.Port(), &idle);
    Report("idle", idle);
    QueuedTasks queued;
    TaskListCase(server.Port(), taskCount, rounds, &queued);
    UploadCase(server.Port(), uploadMiB);
    DestroyCase(server.Port(), queued, destroyCount);
    std::printf("  server peak RSS %.0f MiB\n", server.PeakRssMiB());
    return server.Stop() ? 0 : 1;
}
