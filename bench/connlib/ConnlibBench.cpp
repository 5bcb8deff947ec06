// Figures of the connection library (goals: at least 200,000 monitor events per second; 10,000
// tasks queued by a client in under 5 s).
#include <benchmark/benchmark.h>

#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "FakeServer.h"
#include "FarmTestSupport/TestSupport.h"
#include "fhnr/Client.h"

namespace {

class CountingMonitor : public fhnr::Connection::ServerMonitor {
public:
    void TaskEvent(const fhnr::Uuid&, unsigned, fhnr::EventProperties&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++count_ >= target_) cv_.notify_all();
    }
    void Expect(long target) {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = 0;
        target_ = target;
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= target_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;
    long target_ = 0;
};

// A burst of progress notifications from a server to one subscribed monitor, from the first
// byte sent to the last callback.
void BM_MonitorProgressBurst(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    fhnr::test::FakeServer server;
    std::unique_ptr<fhnr::Connection> c(fhnr::Connection::GetConnection("127.0.0.1", server.Port(), nullptr, 5000));
    CountingMonitor monitor;
    c->SetServerMonitor(&monitor);
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const fhnr::Uuid task = fhnr::Uuid::createUuid();
    QByteArray burst;
    for (int i = 0; i < events; ++i)
        burst += fhnr::MakePacket(fhnr::STATUS_TASK_PROGRESS, session, task, 0,
                                  fhnr::EncodeFloat(static_cast<float>(i % 100)))
                     .ToBytes();
    for (auto _ : state) {
        monitor.Expect(events);
        server.SendRaw(burst);
        if (!monitor.Wait()) state.SkipWithError("events missing");
    }
    c->SetServerMonitor(nullptr);
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(events) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MonitorProgressBurst)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client queues tasks on the real desktop server as the submitter does (create, task data,
// execute). The time is that of the client's queueing (every command written); the counter
// server_done_s says when the server had taken them all (a probe round trip), which includes
// its queue document saves.
void BM_QueueTasksOnRealServer(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    QTemporaryDir root;
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    const std::uint16_t port = farmtest::FreePort();
    // The server prints a line per command: its output goes nowhere, so a full pipe that
    // nobody reads while the client waits can never hold it up.
    QProcess server;
    server.setProcessEnvironment(env);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(farmtest::ProgramFolder() + "/JobHubServer", {"--port", QString::number(port), "--local"});
    std::unique_ptr<fhnr::Connection> ready;
    farmtest::WaitUntil([&] {
        ready.reset(fhnr::Connection::GetConnection("127.0.0.1", port, nullptr, 500));
        return ready != nullptr;
    }, 20000, 50);
    if (!ready) {
        state.SkipWithError("JobHubServer did not start");
        return;
    }
    ready.reset();
    const QByteArray document(2048, 'x');
    double serverDone = 0;
    for (auto _ : state) {
        std::unique_ptr<fhnr::Connection> c(fhnr::Connection::GetConnection("127.0.0.1", port, nullptr, 5000));
        const auto start = std::chrono::steady_clock::now();
        auto session = c->CreateSession(fhnr::SessionName("ConnlibBench", "bench", "queue"));
        session->SetSessionData("fhd::session", QByteArray(4096, 's'));
        for (int i = 0; i < tasks; ++i) {
            fhnr::ServerTask task = session->CreateTask(fhnr::TaskDescription("Snapshot", QString::number(i), "out.png"));
            task.SetTaskData("fhd::snapshot", document);
            task.Execute(fhnr::TaskDescription("NoSuchAgent", QString::number(i), "out.png"));
        }
        const auto sent = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(sent - start).count());
        if (c->Probe(0, 1800000) != 1) {
            state.SkipWithError(c->IsOpen() ? "server did not answer within 30 minutes"
                                            : "server closed the connection");
            break;
        }
        serverDone = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::unique_ptr<fhnr::Connection> stopper(fhnr::Connection::GetConnection("127.0.0.1", port, nullptr, 5000));
    if (stopper) stopper->TerminateServer();
    if (!server.waitForFinished(120000)) server.kill();
    state.counters["server_done_s"] = serverDone;
}
BENCHMARK(BM_QueueTasksOnRealServer)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
