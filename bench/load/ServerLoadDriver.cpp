// ServerLoadDriver: throughput, dispatch latency and queue saving cost of the real server.
//
// For each pair A T it starts the desktop server JobHubServer as a process of its own (a
// temporary working folder, queue documents on, OS-chosen port on 127.0.0.1, its printed log
// discarded), connects A test agents that complete every task at once, and measures:
//   1. idle dispatch: up to 100 tasks sent one at a time while every agent is idle and the
//      server has finished saving the previous one; the time from sending
//      CLIENT_CMD_EXECUTETASK to reading AGENT_CMD_EXECUTETASK at the agent, median and 99th
//      percentile;
//   2. burst: T execute requests sent as fast as the connection takes them; tasks per second
//      from the first request to the last completion acknowledged (AGENT_CMD_TASKCOMPLETEDACK),
//      and the dispatch latency of these tasks (it includes waiting for a free agent when
//      A < T);
//   3. queue saving: every agent disabled, T more execute requests, then the time until the
//      server answers a task's details (which it does only once the queues are on disk); then
//      the round trip of one change (pause or resume a task, then its details) with T tasks
//      waiting and T finished: the cost of one save at that queue length.
// Execute requests are counted from the moment the driver sends them; on loopback that is the
// moment the server can read them.
//
// Usage: ServerLoadDriver [A T]...   (default: 8 1000, 1000 1000, 8 10000, 1000 10000)
//
// Storage mode: ServerLoadDriver --storage [A T Q]   (default: 8 2000 10000)
// compares the working folder on disk (the system's temporary folder) with one on tmpfs
// (/dev/shm), each in a fresh server: T tasks through A agents that return a 1 KiB result
// before completing (tasks per second, submit-to-done median and 99th percentile: from the
// execute request to the completion's acknowledgement), then Q tasks queued through the
// connection library and confirmed by a flush (Connection::Probe), the time until it answers.
//
// Stall probe: ServerLoadDriver --stall [MiB]   (default 512)
// a fresh client's connect round trip (connect and CLIENT_CONNECT until accepted), again and
// again while another client uploads a resource of that size and waits for its flush: the
// store work runs off the reactor thread, so the connects should not wait for the disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "InstantAgents.h"
#include "ServerProcess.h"
#include "fhnr/Client.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"

namespace {

using Clock = std::chrono::steady_clock;
const QString kAgentType = QStringLiteral("tesrender");

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using farmtest::Percentile;

bool WaitCompleted(const InstantAgents& agents, int count, std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (agents.Completed() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// The details of one task; the server answers once its queue changes are on disk.
bool AskDetails(farmtest::TestPeer& client, const fhnr::Uuid& task) {
    return client.Send(fhnr::CLIENT_CMD_REQTASKLIST, {}, task) &&
           client.WaitFor(fhnr::INFO_TASK_DETAILS, nullptr, 600000);
}

qint64 FileSize(const QString& path) { return QFileInfo(path).size(); }

// What one atomic replacement of a small document costs on this disk (write a temporary
// file, fsync it, rename it over the document, fsync the folder): the floor of any change
// that must be on disk before the server acts on it.
void PrintDiskFloor(const QString& folder) {
    const QByteArray dir = QFile::encodeName(folder);
    const QByteArray path = dir + "/floor.fhx", temporary = dir + "/floor.fhx.tmp";
    const QByteArray text(1024, 'x');
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
        const Clock::time_point t0 = Clock::now();
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return;
        const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size() &&
                             ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.constData(), path.constData()) != 0) return;
        const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
        times.push_back(Millis(Clock::now() - t0));
    }
    ::unlink(path.constData());
    std::printf("  disk floor, one atomic 1 KiB document write: median %.2f ms, p99 %.2f ms\n",
                Percentile(times, 0.5), Percentile(times, 0.99));
}

// count new task ids, each with its index in the list.
struct TaskIds {
    std::vector<fhnr::Uuid> ids;
    std::unordered_map<fhnr::Uuid, std::size_t> indexOf;
};

TaskIds NewTaskIds(std::size_t count) {
    TaskIds tasks;
    tasks.ids.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        tasks.ids[i] = fhnr::Uuid::createUuid();
        tasks.indexOf[tasks.ids[i]] = i;
    }
    return tasks;
}

// Connects the client, logs it in and creates the load session with its session data; the
// session's id, null when the server cannot be reached.
fhnr::Uuid OpenLoadSession(farmtest::TestPeer& client, std::uint16_t port) {
    if (!client.Connect(port) || !client.Handshake(QStringLiteral("load driver")))
        return fhnr::Uuid();
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("load"));
    client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                fhnr::EncodeCounted(kAgentType, QByteArray("SESSION")));
    return session;
}

bool RunFor(int agentCount, int taskCount) {
    std::printf("A=%d T=%d\n", agentCount, taskCount);
    std::fflush(stdout);
    QTemporaryDir root;
    if (!root.isValid()) return false;
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    PrintDiskFloor(root.path());
    ServerProcess server;
    if (!server.Start(env)) {
        std::printf("  the server did not start\n");
        return false;
    }

    const std::size_t idleCount = static_cast<std::size_t>(std::min(100, taskCount));
    const std::size_t burstCount = static_cast<std::size_t>(taskCount);
    const std::size_t queuedCount = static_cast<std::size_t>(taskCount);
    TaskIds taskIds = NewTaskIds(idleCount + burstCount + queuedCount);
    const std::vector<fhnr::Uuid>& tasks = taskIds.ids;
    const std::unordered_map<fhnr::Uuid, std::size_t>& indexOf = taskIds.indexOf;

    farmtest::TestPeer client;
    const fhnr::Uuid session = OpenLoadSession(client, server.Port());
    if (session.isNull()) return false;
    const QByteArray description = fhnr::EncodeText(QStringLiteral("load\\f.png"));
    const QByteArray data = fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("TASK"));
    for (const fhnr::Uuid& task : tasks) {
        client.Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, description);
        client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0, data);
    }
    if (!client.Sync(600000)) return false;

    std::vector<std::unique_ptr<farmtest::TestPeer>> peers;
    for (int i = 0; i < agentCount; ++i) {
        auto peer = std::make_unique<farmtest::TestPeer>();
        if (!peer->Connect(server.Port()) ||
            !peer->RegisterAgent(QStringLiteral("load agent %1").arg(i), kAgentType)) {
            std::printf("  agent %d could not register\n", i);
            return false;
        }
        peers.push_back(std::move(peer));
    }
    std::vector<Clock::time_point> sent(tasks.size()), dispatched(tasks.size());
    InstantAgents agents(std::move(peers), &indexOf, &dispatched);
    const QByteArray options = fhnr::EncodeText(kAgentType);
    bool ok = true;

    // 1. One at a time, each to an idle agent of an otherwise quiet server: the previous
    // task's details are read first, so its saves are done.
    std::vector<double> idle;
    for (std::size_t i = 0; i < idleCount && ok; ++i) {
        sent[i] = Clock::now();
        client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks[i], 0, options);
        ok = WaitCompleted(agents, static_cast<int>(i + 1), std::chrono::seconds(30)) &&
             AskDetails(client, tasks[i]);
        if (ok) idle.push_back(Millis(dispatched[i] - sent[i]));
    }
    std::printf("  idle dispatch (%zu tasks one at a time): median %.3f ms, p99 %.3f ms\n",
                idle.size(), Percentile(idle, 0.5), Percentile(idle, 0.99));
    std::fflush(stdout);

    // 2. The burst.
    const Clock::time_point burstStart = Clock::now();
    for (std::size_t i = idleCount; i < idleCount + burstCount && ok; ++i) {
        sent[i] = Clock::now();
        ok = client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks[i], 0, options);
    }
    const Clock::time_point burstSent = Clock::now();
    const int burstTarget = static_cast<int>(idleCount + burstCount);
    const bool burstDone = ok && WaitCompleted(agents, burstTarget, std::chrono::seconds(900));
    const Clock::time_point burstEnd = Clock::now();
    std::vector<double> burst;
    for (std::size_t i = idleCount; i < idleCount + burstCount; ++i)
        if (dispatched[i] != Clock::time_point()) burst.push_back(Millis(dispatched[i] - sent[i]));
    const int burstCompleted = agents.Completed() - static_cast<int>(idleCount);
    std::printf("  burst: %d of %zu completed in %.2f s (requests sent in %.2f s): %.1f tasks/s; "
                "dispatch median %.2f ms, p99 %.2f ms\n",
                burstCompleted, burstCount, Seconds(burstEnd - burstStart),
                Seconds(burstSent - burstStart), burstCompleted / Seconds(burstEnd - burstStart),
                Percentile(burst, 0.5), Percentile(burst, 0.99));
    std::fflush(stdout);
    ok = burstDone;

    // 3. Saving with a long queue: every agent disabled, T requests, until on disk.
    if (ok) {
        std::vector<QString> addresses;
        client.Send(fhnr::CLIENT_CMD_REQAGENTLIST);
        client.Sync(60000);
        for (const fhnr::Packet& p : client.TakeKept(fhnr::INFO_AGENT_DETAILS)) {
            QString text;
            fhnr::DecodeText(p.payload, &text);
            addresses.push_back(text.section(QLatin1Char('@'), 2));
        }
        for (const QString& address : addresses)
            client.SendCommand(QStringLiteral("DisableAgent") + address);
        client.Sync(60000);
        const std::size_t first = idleCount + burstCount;
        const Clock::time_point queueStart = Clock::now();
        for (std::size_t i = first; i < tasks.size(); ++i)
            client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks[i], 0, options);
        ok = AskDetails(client, tasks.back());
        const Clock::time_point queueEnd = Clock::now();
        // One change and its save with T waiting and T finished tasks.
        std::vector<double> oneSave;
        for (int round = 0; round < 21 && ok; ++round) {
            const Clock::time_point t0 = Clock::now();
            client.Send(fhnr::CLIENT_CMD_PAUSETASK, {}, tasks.back(), 0,
                        fhnr::EncodeValue(round % 2 == 0 ? 1 : 0));
            ok = AskDetails(client, tasks.back());
            oneSave.push_back(Millis(Clock::now() - t0));
        }
        const QString work = env.value(QStringLiteral("JOBHUB_WORKDIR"));
        std::printf("  queueing %zu tasks with disabled agents until on disk: %.2f s (%.3f ms a "
                    "task); one change and its save: median %.2f ms, p99 %.2f ms; documents "
                    "%lld and %lld bytes; %zu agents disabled\n",
                    queuedCount, Seconds(queueEnd - queueStart),
                    Millis(queueEnd - queueStart) / double(queuedCount), Percentile(oneSave, 0.5),
                    Percentile(oneSave, 0.99),
                    static_cast<long long>(FileSize(work + QStringLiteral("/Server_Active_Queue.fhx"))),
                    static_cast<long long>(
                        FileSize(work + QStringLiteral("/Server_Completed_Queue.fhx"))),
                    addresses.size());
        std::fflush(stdout);
    }
    const Clock::time_point stopStart = Clock::now();
    const bool stopped = server.Stop();
    std::printf("  orderly stop: %.2f s%s\n", Seconds(Clock::now() - stopStart),
                stopped ? "" : " (did not exit with 0)");
    std::fflush(stdout);
    return ok && stopped;
}

struct StorageFigures {
    double tasksPerSecond = 0;
    double doneMedianMs = 0;
    double doneP99Ms = 0;
    double queueSeconds = 0;
    bool queueConfirmed = false;
};

// T tasks with 1 KiB results through A agents, in a server whose working folder is in parent.
bool RunStorage(const QString& parent, int agentCount, int taskCount, int queueCount,
                StorageFigures* figures) {
    QTemporaryDir root(parent + QStringLiteral("/loadbench-XXXXXX"));
    if (!root.isValid()) return false;
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    ServerProcess server;
    if (!server.Start(env)) return false;

    TaskIds taskIds = NewTaskIds(static_cast<std::size_t>(taskCount));
    const std::vector<fhnr::Uuid>& tasks = taskIds.ids;
    const std::unordered_map<fhnr::Uuid, std::size_t>& indexOf = taskIds.indexOf;
    farmtest::TestPeer client;
    const fhnr::Uuid session = OpenLoadSession(client, server.Port());
    if (session.isNull()) return false;
    const QByteArray data = fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("TASK"));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        client.Send(fhnr::CLIENT_CMD_CREATETASK, session, tasks[i], 0,
                    fhnr::EncodeText(QStringLiteral("load\\f%1.png").arg(i)));
        client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, tasks[i], 0, data);
    }
    if (!client.Sync(600000)) return false;

    std::vector<std::unique_ptr<farmtest::TestPeer>> peers;
    for (int i = 0; i < agentCount; ++i) {
        auto peer = std::make_unique<farmtest::TestPeer>();
        if (!peer->Connect(server.Port()) ||
            !peer->RegisterAgent(QStringLiteral("load agent %1").arg(i), kAgentType))
            return false;
        peers.push_back(std::move(peer));
    }
    std::vector<Clock::time_point> sent(tasks.size()), dispatched(tasks.size()),
        done(tasks.size());
    bool ok = true;
    {
        InstantAgents agents(std::move(peers), &indexOf, &dispatched, &done, 1024);
        const QByteArray options = fhnr::EncodeText(kAgentType);
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < tasks.size() && ok; ++i) {
            sent[i] = Clock::now();
            ok = client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks[i], 0, options);
        }
        ok = ok && WaitCompleted(agents, taskCount, std::chrono::seconds(900));
        const Clock::time_point end = Clock::now();
        std::vector<double> latency;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (done[i] != Clock::time_point()) latency.push_back(Millis(done[i] - sent[i]));
        figures->tasksPerSecond = agents.Completed() / Seconds(end - start);
        figures->doneMedianMs = Percentile(latency, 0.5);
        figures->doneP99Ms = Percentile(latency, 0.99);
    }

    // Queueing through the connection library, confirmed by a flush.
    if (ok && queueCount > 0) {
        std::unique_ptr<fhnr::Connection> c(
            fhnr::Connection::GetConnection("127.0.0.1", server.Port(), nullptr, 5000));
        if (c) {
            auto queued = c->CreateSession(fhnr::SessionName("LoadDriver", "bench", "queue"));
            queued->SetSessionData("fhd::session", QByteArray(4096, 's'));
            const Clock::time_point t0 = Clock::now();
            for (int i = 0; i < queueCount; ++i) {
                fhnr::ServerTask task = queued->CreateTask(
                    fhnr::TaskDescription("Snapshot", QString::number(i), "out.png"));
                task.SetTaskData("fhd::task", QByteArray(256, 't'));
                task.Execute(fhnr::TaskDescription("NoSuchAgent", QString::number(i), "out.png"));
            }
            figures->queueConfirmed = c->Probe(0, 600000) == 1;
            figures->queueSeconds = Seconds(Clock::now() - t0);
        }
    }
    return server.Stop() && ok;
}

bool RunStorageComparison(int agentCount, int taskCount, int queueCount) {
    std::printf("storage: A=%d T=%d (1 KiB results) Q=%d\n", agentCount, taskCount, queueCount);
    const struct {
        const char* name;
        QString parent;
    } places[] = {{"disk", QDir::tempPath()}, {"tmpfs", QStringLiteral("/dev/shm")}};
    StorageFigures figures[2];
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        PrintDiskFloor(places[i].parent);
        if (!RunStorage(places[i].parent, agentCount, taskCount, queueCount, &figures[i])) {
            std::printf("  %s: the run did not finish\n", places[i].name);
            ok = false;
        }
        std::printf("  %-5s: %.0f tasks/s; submit-to-done median %.2f ms, p99 %.2f ms; "
                    "%d tasks queued and flushed in %.2f s%s\n",
                    places[i].name, figures[i].tasksPerSecond, figures[i].doneMedianMs,
                    figures[i].doneP99Ms, queueCount, figures[i].queueSeconds,
                    figures[i].queueConfirmed ? "" : " (flush not confirmed)");
        std::fflush(stdout);
    }
    if (figures[1].tasksPerSecond > 0 && figures[1].doneMedianMs > 0)
        std::printf("  disk/tmpfs: throughput %.0f%% (goal >= 80%%), submit-to-done median "
                    "%.2fx (goal <= 2x)\n",
                    100.0 * figures[0].tasksPerSecond / figures[1].tasksPerSecond,
                    figures[0].doneMedianMs / figures[1].doneMedianMs);
    return ok;
}

bool RunStall(int mebibytes) {
    std::printf("stall probe: connect round trips during a %d MiB resource upload\n", mebibytes);
    QTemporaryDir root;
    if (!root.isValid()) return false;
    ServerProcess server;
    if (!server.Start(farmtest::IsolatedEnvironment(root.path()))) return false;
    std::atomic<bool> uploaded{false};
    Clock::time_point uploadStart, uploadEnd;
    std::thread uploader([&] {
        farmtest::TestPeer up;
        if (up.Connect(server.Port()) && up.Handshake(QStringLiteral("uploader"))) {
            const fhnr::Uuid session = fhnr::Uuid::createUuid();
            up.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("stall"));
            const QByteArray payload = fhnr::EncodeCounted(
                QStringLiteral("big.bin"), QByteArray(std::size_t(mebibytes) << 20, 'b'));
            uploadStart = Clock::now();
            up.Send(fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {}, 0, payload);
            up.Sync(600000);
            uploadEnd = Clock::now();
        }
        uploaded.store(true);
    });
    std::vector<double> connects;
    while (!uploaded.load()) {
        const Clock::time_point t0 = Clock::now();
        farmtest::TestPeer probe;
        if (probe.Connect(server.Port()) && probe.Handshake(QStringLiteral("probe")))
            connects.push_back(Millis(Clock::now() - t0));
        probe.Close();
        // A new user every few milliseconds, not a flood that competes with the upload.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    uploader.join();
    std::printf("  upload and flush %.2f s; %zu connects: median %.2f ms, p99 %.2f ms, max %.2f "
                "ms (goal: p99 under 20 ms)\n",
                Seconds(uploadEnd - uploadStart), connects.size(), Percentile(connects, 0.5),
                Percentile(connects, 0.99),
                connects.empty() ? 0.0 : *std::max_element(connects.begin(), connects.end()));
    return server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    // 1,000 agents and the server's side of them: the server inherits the raised limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (argc > 1 && QByteArray(argv[1]) == "--stall")
        return RunStall(argc > 2 ? std::atoi(argv[2]) : 512) ? 0 : 1;
    if (argc > 1 && QByteArray(argv[1]) == "--storage") {
        const int agents = argc > 2 ? std::atoi(argv[2]) : 8;
        const int tasks = argc > 3 ? std::atoi(argv[3]) : 2000;
        const int queued = argc > 4 ? std::atoi(argv[4]) : 10000;
        return RunStorageComparison(agents, tasks, queued) ? 0 : 1;
    }
    std::vector<std::pair<int, int>> runs;
    for (int i = 1; i + 1 < argc; i += 2) runs.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
    if (runs.empty()) runs = {{8, 1000}, {1000, 1000}, {8, 10000}, {1000, 10000}};
    bool ok = true;
    for (const auto& run : runs) ok = RunFor(run.first, run.second) && ok;
    return ok ? 0 : 1;
}
