// CompletionRaceBench: commands a client sends the moment it hears a task completed.
//
// Starts the desktop server JobHubServer as a process of its own (bench/reactor's
// ServerProcess: temporary working folder, 127.0.0.1, queue documents on; SERVER_PROGRAM names
// another build for figures before a change) with A test agents that complete every task at
// once, and one client that submits T tasks and, as soon as it reads STATUS_TASK_COMPLETED of
// a task, either destroys it (CLIENT_CMD_DESTROYTASK) or queues it again
// (CLIENT_CMD_EXECUTETASK) once. The command then often arrives before the server's executor
// has moved the finished job out of the active queue. Lost: in destroy mode the tasks still in
// the task list at the end (never destroyed, no EVENT_TASK_DESTROYED); in queue-again mode the
// tasks that did not complete a second time.
//
// --server-cpu C pins every thread of the server to CPU C (its later threads inherit it);
// --load adds a thread of this program that spins on that CPU, so the server shares its core.
//
// Usage: CompletionRaceBench [--tasks T] [--agents A] [--mode destroy|requeue]
//                            [--server-cpu C] [--load]
#include <pthread.h>
#include <sched.h>

#include <QDir>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "InstantAgents.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

const QString kAgentType = QStringLiteral("tesrender");
const QString kTerminator = QStringLiteral("LastTask|NullTerminator|RefreshingTasks");
constexpr int kQuietMs = 3000;       // no event for this long: the server is done
constexpr int kDeadlineMs = 300000;  // the whole run

struct Options {
    int tasks = 1000;
    int agents = 2;
    bool requeue = false;
    int serverCpu = -1;
    bool load = false;
};

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(arg, "--tasks") && hasValue) {
            options->tasks = std::atoi(argv[++i]);
        } else if (!std::strcmp(arg, "--agents") && hasValue) {
            options->agents = std::atoi(argv[++i]);
        } else if (!std::strcmp(arg, "--mode") && hasValue) {
            options->requeue = !std::strcmp(argv[++i], "requeue");
        } else if (!std::strcmp(arg, "--server-cpu") && hasValue) {
            options->serverCpu = std::atoi(argv[++i]);
        } else if (!std::strcmp(arg, "--load")) {
            options->load = true;
        } else {
            return false;
        }
    }
    return options->tasks > 0 && options->agents > 0;
}

// Every thread of the process on one CPU; false when one could not be moved.
bool PinProcess(qint64 pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const QStringList threads =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    bool ok = !threads.isEmpty();
    for (const QString& tid : threads)
        ok = sched_setaffinity(tid.toInt(), sizeof set, &set) == 0 && ok;
    return ok;
}

// A thread spinning on the CPU until stop is set.
std::thread Spinner(int cpu, const std::atomic<bool>& stop) {
    return std::thread([cpu, &stop] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        volatile unsigned long spins = 0;
        while (!stop.load(std::memory_order_relaxed)) ++spins;
    });
}

struct Outcome {
    int completions = 0;
    int destroyedEvents = 0;
    int secondRuns = 0;  // queue-again mode: tasks that completed twice
    int stillListed = 0;
    double seconds = 0;
};

// The client: submits every task, then answers each completion with the command at once.
bool Run(farmtest::TestPeer& client, const Options& options, Outcome* outcome) {
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("race"));
    client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                fhnr::EncodeCounted(kAgentType, QByteArray("SESSION")));
    const auto start = BenchClock::now();
    for (int i = 0; i < options.tasks; ++i) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        if (!client.Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0,
                         fhnr::EncodeText("shot\\frame.png")) ||
            !client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                         fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("TASK"))) ||
            !client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0,
                         fhnr::EncodeText(kAgentType)))
            return false;
    }
    std::set<fhnr::Uuid> completedOnce;
    const auto deadline = start + std::chrono::milliseconds(kDeadlineMs);
    fhnr::Packet packet;
    while (BenchClock::now() < deadline && client.Next(&packet, kQuietMs)) {
        const fhnr::PacketHeader& h = packet.header;
        if (h.messageID == fhnr::EVENT_TASK_DESTROYED) ++outcome->destroyedEvents;
        if (h.messageID != fhnr::STATUS_TASK_COMPLETED || h.sessionID != session) continue;
        ++outcome->completions;
        if (!options.requeue) {
            client.Send(fhnr::CLIENT_CMD_DESTROYTASK, session, h.taskID);
        } else if (completedOnce.insert(h.taskID).second) {
            client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, h.taskID, 0,
                        fhnr::EncodeText(kAgentType));
        } else {
            ++outcome->secondRuns;
        }
    }
    outcome->seconds = Millis(BenchClock::now() - start) / 1000.0;
    // What the task list still holds of the session.
    client.ClearKept();
    if (!client.Send(fhnr::CLIENT_CMD_REQTASKLIST)) return false;
    for (;;) {
        if (!client.WaitFor(fhnr::INFO_TASK_DETAILS, &packet)) return false;
        QString text;
        fhnr::DecodeText(packet.payload, &text);
        if (text.contains(kTerminator)) return true;
        if (packet.header.sessionID == session) ++outcome->stillListed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: CompletionRaceBench [--tasks T] [--agents A] [--mode "
                     "destroy|requeue] [--server-cpu C] [--load]\n");
        return 2;
    }
    ServerProcess server;
    if (!server.Start()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    if (options.serverCpu >= 0 && !PinProcess(server.Pid(), options.serverCpu))
        std::fprintf(stderr, "warning: not every server thread could be pinned\n");
    std::atomic<bool> stopSpinning{false};
    std::thread spinner;
    if (options.load && options.serverCpu >= 0) spinner = Spinner(options.serverCpu, stopSpinning);

    std::vector<std::unique_ptr<farmtest::TestPeer>> peers;
    for (int i = 0; i < options.agents; ++i) {
        auto agent = std::make_unique<farmtest::TestPeer>();
        if (!agent->Connect(server.Port()) ||
            !agent->RegisterAgent(QStringLiteral("node%1").arg(i), kAgentType)) {
            std::fprintf(stderr, "agent %d could not register\n", i);
            return 1;
        }
        peers.push_back(std::move(agent));
    }
    Outcome outcome;
    bool ran = false;
    {
        InstantAgents agents(std::move(peers));
        auto client = ConnectedClient(server.Port(), QStringLiteral("racer"));
        ran = client && client->SetMonitorFlags(fhnr::kTaskNotificationMask) &&
              Run(*client, options, &outcome);
    }
    stopSpinning.store(true);
    if (spinner.joinable()) spinner.join();
    if (!ran) {
        std::fprintf(stderr, "the run did not finish\n");
        return 1;
    }
    const int lost = options.requeue ? options.tasks - outcome.secondRuns : outcome.stillListed;
    std::printf("%s: %d tasks, %d agents, server cpu %d%s, %.1f s\n",
                options.requeue ? "queue again" : "destroy", options.tasks, options.agents,
                options.serverCpu, options.load ? " (loaded)" : "", outcome.seconds);
    std::printf("  completions %d, EVENT_TASK_DESTROYED %d, completed twice %d, still listed %d\n",
                outcome.completions, outcome.destroyedEvents, outcome.secondRuns,
                outcome.stillListed);
    std::printf("  lost: %d of %d\n", lost, options.tasks);
    server.Stop();
    return 0;
}
