/*
 * Turns the tick counters in /proc stat files into milliseconds and sums them by role in the farm.
 * A snapshot reads the server and this process directly, then goes from each agent to its child
 * processes, so workers are found without being announced. The figures are running totals since
 * each process began, so the cost of a stretch of work is the later snapshot minus the earlier
 * one.
 */
#include "ProcessCpu.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <algorithm>

namespace farmbench {
namespace {

// Fields of /proc/<pid>/stat counted from the state (the first after the command name, which
// may hold spaces and parentheses): utime and stime are the 12th and 13th.
constexpr int kUserTimeField = 11;
constexpr int kSystemTimeField = 12;

double StatCpuMs(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = file.readAll();
    const int nameEnd = text.lastIndexOf(')');
    if (nameEnd < 0) return 0;
    // Skips the parenthesis and the space after it, so that fields[0] is the state and the indices
    // above apply.
    const QList<QByteArray> fields = text.mid(nameEnd + 2).split(' ');
    if (fields.size() <= kSystemTimeField) return 0;
    const double ticks = fields[kUserTimeField].toDouble() + fields[kSystemTimeField].toDouble();
    // At 100 ticks a second, a utime of 250 and a stime of 50 give 1000 * 300 / 100 = 3000 ms.
    return 1000.0 * ticks / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double ProcessCpuMs(qint64 pid) {
    return StatCpuMs(QStringLiteral("/proc/%1/stat").arg(pid));
}

double ThreadCpuMs(qint64 pid, qint64 tid) {
    return StatCpuMs(QStringLiteral("/proc/%1/task/%2/stat").arg(pid).arg(tid));
}

std::vector<qint64> ChildPids(qint64 pid) {
    std::vector<qint64> children;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(tid + QStringLiteral("/children")));
        if (!file.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& child : file.readAll().split(' '))
            if (!child.trimmed().isEmpty()) children.push_back(child.trimmed().toLongLong());
    }
    return children;
}

FarmCpu FarmCpu::Take(qint64 serverPid, const std::vector<qint64>& agentPids) {
    FarmCpu cpu;
    const qint64 self = ::getpid();
    cpu.serverMs = ProcessCpuMs(serverPid);
    cpu.benchMs = ProcessCpuMs(self);
    for (qint64 agent : agentPids) {
        const qint64 parent = agent > 0 ? agent : self;
        if (agent > 0) {
            cpu.agentsMs += ProcessCpuMs(agent);
            // On Linux the main thread's id equals the process id. This time is already within
            // agentsMs, so it must not be added to a total again.
            cpu.agentGuiThreadsMs += ThreadCpuMs(agent, agent);
        }
        for (qint64 child : ChildPids(parent)) {
            const bool isAgent =
                std::find(agentPids.begin(), agentPids.end(), child) != agentPids.end();
            // The server or an agent can itself be a child of the parent looked at; each has its
            // own figure and would otherwise be counted twice.
            if (child != serverPid && !isAgent) cpu.workersMs += ProcessCpuMs(child);
        }
    }
    return cpu;
}

FarmCpu FarmCpu::operator-(const FarmCpu& before) const {
    FarmCpu d;
    d.serverMs = serverMs - before.serverMs;
    d.agentsMs = agentsMs - before.agentsMs;
    d.agentGuiThreadsMs = agentGuiThreadsMs - before.agentGuiThreadsMs;
    d.workersMs = workersMs - before.workersMs;
    d.benchMs = benchMs - before.benchMs;
    return d;
}

}  // namespace farmbench
