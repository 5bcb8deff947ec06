// TaskLoadBench: tasks per second and dispatch latency of the real server core.
//
// An in-process server (OS-chosen port on 127.0.0.1, queue documents on, temporary working
// folder) gets A agents that complete every task at once and one client that queues T tasks
// of one session as fast as it can. Reported:
//   - tasks per second from the first execute request to the last completion;
//   - dispatch latency: execute request sent by the client to AGENT_CMD_EXECUTETASK read by
//     an agent, median and 99th percentile (with A < T this includes waiting for a free agent);
//   - idle dispatch latency: the same for 100 tasks sent one at a time to idle agents before
//     the burst.
// Usage: TaskLoadBench [A T]...   (default: 8 1000, 1000 1000, 8 10000, 1000 10000)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"

namespace {

using Clock = std::chrono::steady_clock;
using farmtest::Percentile;

// Keeps the fraction: 1500 µs gives 1.5, where a cast to whole milliseconds would give 1.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each connection has a framer of its own, so bytes from different agents' streams never mix.
struct BenchAgent {
    std::unique_ptr<farmtest::TestPeer> peer;
    fhnr::PacketFramer framer;
};

// Setup failures return false without a result line. After setup, one thread plays every agent
// while this one plays the client, and the result is true only if the acknowledged completions
// equal taskCount.
bool RunFor(int agentCount, int taskCount) {
    QTemporaryDir dir;
    NetServerImpl server(0, dir.path(), true, false);
    if (!server.Start()) return false;
    server.WaitForLaunch();
    if (server.LaunchStatus() != fhnr::Launched) return false;
    // The server was given port 0, so the real port is read only once the launch has succeeded.
    const std::uint16_t port = server.ListeningPort();

    farmtest::TestPeer client;
    if (!client.Connect(port) || !client.Handshake(QStringLiteral("bench"))) return false;
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("bench"));
    client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                fhnr::EncodeCounted("tesrender", QByteArray("SESSION")));
    std::vector<fhnr::Uuid> tasks(static_cast<std::size_t>(taskCount));
    // Filled before the agent thread starts and only read afterwards, so lookups need no lock.
    std::unordered_map<fhnr::Uuid, std::size_t> indexOf;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        tasks[i] = fhnr::Uuid::createUuid();
        indexOf[tasks[i]] = i;
        client.Send(fhnr::CLIENT_CMD_CREATETASK, session, tasks[i], 0, fhnr::EncodeText("f.png"));
        client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, tasks[i], 0,
                    fhnr::EncodeCounted("snapshot", QByteArray("TASK")));
    }
    if (!client.Sync(120000)) return false;

    std::vector<BenchAgent> agents(static_cast<std::size_t>(agentCount));
    for (BenchAgent& agent : agents) {
        agent.peer = std::make_unique<farmtest::TestPeer>();
        if (!agent.peer->Connect(port) ||
            !agent.peer->RegisterAgent(QStringLiteral("bench agent"), QStringLiteral("tesrender")))
            return false;
    }

    // Sized once and never grown, because two threads use the elements: this one writes sent, the
    // agent thread writes dispatched. A default time_point means the task never reached an agent.
    std::vector<Clock::time_point> sent(tasks.size()), dispatched(tasks.size());
    std::atomic<int> completed{0};
    std::atomic<bool> stop{false};
    // Everything is captured by reference, and no return may come between here and the join:
    // destroying a joinable std::thread ends the program.
    std::thread agentLoop([&] {
        std::vector<pollfd> fds;
        // fds[i] and agents[i] must stay in the same order, as the loop below uses one index for
        // both.
        for (BenchAgent& agent : agents) fds.push_back({agent.peer->Descriptor(), POLLIN, 0});
        char buffer[65536];
        while (!stop.load()) {
            // The 50 ms timeout bounds how long a stop request goes unnoticed when no agent has
            // traffic.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                // One read per ready socket and round. Bytes beyond the buffer are not lost, since
                // poll reports the socket again.
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) continue;
                std::vector<fhnr::Packet> packets;
                agents[i].framer.Feed(buffer, static_cast<std::size_t>(n), &packets);
                for (const fhnr::Packet& p : packets) {
                    if (p.header.messageID == fhnr::AGENT_CMD_EXECUTETASK) {
                        auto it = indexOf.find(p.header.taskID);
                        // Taken before the replies go out, so their sending is not part of this
                        // task's latency.
                        if (it != indexOf.end()) dispatched[it->second] = Clock::now();
                        agents[i].peer->Send(fhnr::AGENT_STATUS_TASKSTARTED, p.header.sessionID,
                                             p.header.taskID, 1);
                        // Completion follows the start at once, so the agents add no working time
                        // to the figures.
                        agents[i].peer->Send(fhnr::AGENT_STATUS_TASKCOMPLETED,
                                             p.header.sessionID, p.header.taskID);
                    } else if (p.header.messageID == fhnr::AGENT_CMD_TASKCOMPLETEDACK) {
                        // Counts the server's acknowledgement, not the agent's own report, so a
                        // completion includes the server's handling of it.
                        ++completed;
                    }
                }
            }
        }
    });

    // One at a time, each to an idle agent.
    constexpr std::size_t kIdleTasks = 100;
    // At least half the tasks stay for the burst: T=1000 gives 100 idle and 900 burst, T=50 gives
    // 25 and 25.
    const std::size_t idleTasks = std::min(kIdleTasks, tasks.size() / 2);
    std::vector<double> idleLatencies;
    for (std::size_t i = 0; i < idleTasks; ++i) {
        sent[i] = Clock::now();
        client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks[i], 0,
                    fhnr::EncodeText("tesrender"));
        const auto idleDeadline = Clock::now() + std::chrono::seconds(10);
        // Task i is done when the count reaches i + 1. Seeing that count also makes the agent
        // thread's earlier write to dispatched[i] visible here.
        while (completed.load() <= static_cast<int>(i) && Clock::now() < idleDeadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (dispatched[i] != Clock::time_point())
            idleLatencies.push_back(Millis(dispatched[i] - sent[i]));
    }

    const auto start = Clock::now();
    for (std::size_t i = idleTasks; i < tasks.size(); ++i) {
        sent[i] = Clock::now();
        client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, tasks[i], 0,
                    fhnr::EncodeText("tesrender"));
    }
    const auto deadline = start + std::chrono::minutes(10);
    // The count is never reset after the idle phase, so the target is all of taskCount, not just
    // the burst.
    while (completed.load() < taskCount && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto end = Clock::now();
    stop.store(true);
    // Joined before the burst's dispatched times are read, so nothing writes them any more.
    agentLoop.join();

    std::vector<double> latencies;
    for (std::size_t i = idleTasks; i < tasks.size(); ++i) {
        if (dispatched[i] != Clock::time_point()) latencies.push_back(Millis(dispatched[i] - sent[i]));
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    // With T=1000 all completed, 1000 - 100 leaves 900 tasks for the rate.
    const int burst = completed.load() - static_cast<int>(idleTasks);
    std::printf("A=%-5d T=%-6d completed %-6d; burst of %d in %7.2f s: %8.1f tasks/s, dispatch "
                "median %8.2f ms, p99 %8.2f ms; idle dispatch median %6.2f ms, p99 %6.2f ms\n",
                agentCount, taskCount, completed.load(), burst, seconds, burst / seconds,
                Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                Percentile(idleLatencies, 0.5), Percentile(idleLatencies, 0.99));
    std::fflush(stdout);
    return completed.load() == taskCount;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Both ends of each connection live in this process, so 1000 agents need over 2000
        // descriptors.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::pair<int, int>> runs;
    // Arguments are taken in pairs and an unpaired last one is ignored: "8 1000 5" gives one run.
    for (int i = 1; i + 1 < argc; i += 2) runs.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
    if (runs.empty()) runs = {{8, 1000}, {1000, 1000}, {8, 10000}, {1000, 10000}};
    bool ok = true;
    // RunFor stands left of && so that later runs still happen after a failed one.
    for (const auto& run : runs) ok = RunFor(run.first, run.second) && ok;
    return ok ? 0 : 1;
}
