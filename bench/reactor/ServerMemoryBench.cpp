// ServerMemoryBench: the server's memory under sixteen monitors that never read and a flood
// of events, and how fast it comes back once they are gone.
//
// The real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build) runs one
// task on a test agent; sixteen monitors subscribe to every notification and then never read;
// the agent sends N progress reports (each one a STATUS_TASK_PROGRESS for every monitor) and
// then one ConnectionFlush. Printed: the server's peak resident memory, its memory when the
// flood is done, then, after the monitors close, the time until it is under 100 MiB and its
// memory 10 s after the close.
// Goals: peak under 1 GB; under 100 MB within 10 s of the close.
//
// Usage: ServerMemoryBench [N]   (default 4000000)
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

using farmtest::TestPeer;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long reports = argc > 1 ? std::atol(argv[1]) : 4000000;
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return 1;
    }
    std::printf("server %s\n", qPrintable(server.Program()));
    const std::uint16_t port = server.Port();

    TestPeer agent;
    if (!agent.Connect(port) ||
        !agent.RegisterAgent(QStringLiteral("flooder"), QStringLiteral("tesrender")))
        return 1;
    auto client = ConnectedClient(port, QStringLiteral("submitter"));
    const fhnr::Uuid session = fhnr::Uuid::createUuid(), task = fhnr::Uuid::createUuid();
    client->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("memory"));
    client->Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                 fhnr::EncodeCounted(QStringLiteral("tesrender"), QByteArray("SESSION")));
    client->Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, fhnr::EncodeText("flood.png"));
    client->Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                 fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("TASK")));
    client->Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, fhnr::EncodeText("tesrender"));
    if (!client->Sync(60000) || !agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, nullptr, 60000)) {
        std::printf("the task did not reach the agent\n");
        return 1;
    }
    agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1);

    std::vector<std::unique_ptr<TestPeer>> monitors;
    for (int i = 0; i < 16; ++i) {
        monitors.push_back(ConnectedClient(port, QStringLiteral("sleeping monitor %1").arg(i)));
        if (!monitors.back() ||
            !monitors.back()->SetMonitorFlags(fhnr::MONITOR_FLAG_TASK | fhnr::MONITOR_FLAG_SERVER))
            return 1;
    }

    std::atomic<bool> sampling{true};
    std::atomic<double> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), server.RssMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const auto floodStart = BenchClock::now();
    const int batch = 10000;
    QByteArray burst;
    for (int i = 0; i < batch; ++i)
        burst += fhnr::MakePacket(fhnr::AGENT_STATUS_TASKPROGRESS, session, task, 0,
                                  fhnr::EncodeFloat(float(i) / batch))
                     .ToBytes();
    bool ok = true;
    for (long sent = 0; sent < reports && ok; sent += batch) ok = agent.SendRaw(burst);
    ok = ok && agent.Sync(600000);
    const double floodSeconds = Millis(BenchClock::now() - floodStart) / 1000;
    const double atEnd = server.RssMiB();
    std::printf("  %ld progress reports to 16 sleeping monitors in %.1f s%s\n", reports,
                floodSeconds, ok ? "" : " (the agent's link failed)");
    std::printf("  RSS when the flood is done %.0f MiB\n", atEnd);

    const auto closed = BenchClock::now();
    monitors.clear();
    double under100 = -1;
    double at10 = 0;
    while (Millis(BenchClock::now() - closed) < 30000) {
        const double rss = server.RssMiB();
        const double ms = Millis(BenchClock::now() - closed);
        if (under100 < 0 && rss < 100) under100 = ms;
        if (ms >= 10000 && at10 == 0) at10 = rss;
        if (under100 >= 0 && ms >= 10000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sampling = false;
    sampler.join();
    std::printf("  peak RSS %.0f MiB (kernel high-water mark %.0f MiB)\n", peak.load(),
                server.PeakRssMiB());
    if (under100 >= 0)
        std::printf("  under 100 MiB %.1f s after the monitors closed\n", under100 / 1000);
    else
        std::printf("  not under 100 MiB within 30 s after the monitors closed\n");
    std::printf("  RSS 10 s after the close %.0f MiB\n", at10);
    agent.Close();
    client.reset();
    return server.Stop() ? 0 : 1;
}
