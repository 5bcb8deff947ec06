// CPU time the kernel has accounted to the farm's processes, read from /proc (Linux).
//
// A FarmCpu snapshot holds, for one moment, the user + system time of the server, the node
// agent programs (and, of it, their GUI threads), the workers they started and this process.
// The difference of two snapshots divided by the tasks run between them is what each part of
// the farm spends per task. A process that ends between the snapshots loses its share.
#pragma once

#include <QtGlobal>
#include <vector>

namespace farmbench {

// User + system CPU milliseconds of a process (all its threads), or of one of its threads;
// 0 when it is gone.
double ProcessCpuMs(qint64 pid);
double ThreadCpuMs(qint64 pid, qint64 tid);
// The processes started by any thread of pid.
std::vector<qint64> ChildPids(qint64 pid);

struct FarmCpu {
    double serverMs = 0;
    double agentsMs = 0;
    double agentGuiThreadsMs = 0;  // the agents' main threads (their windows)
    double workersMs = 0;
    double benchMs = 0;

    // The figures now. agentPids: the node agent programs; 0 stands for an agent that runs in
    // this process (its time is then part of benchMs, and its workers are this one's children).
    static FarmCpu Take(qint64 serverPid, const std::vector<qint64>& agentPids);
    FarmCpu operator-(const FarmCpu& before) const;
    double TotalMs() const { return serverMs + agentsMs + workersMs + benchMs; }
};

}  // namespace farmbench
