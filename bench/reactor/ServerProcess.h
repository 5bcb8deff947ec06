// ServerProcess: the desktop server JobHubServer as a process of its own for the benchmarks
// in this folder: a temporary working folder, OS-chosen ports on 127.0.0.1, its printed log
// discarded (or sent to a descriptor the bench chose). The program is the build's own unless
// SERVER_PROGRAM names another (a build of an earlier version, for figures before and after a
// change). SERVER_CPUS (a taskset list such as "0-2") keeps the server on those CPUs, for
// figures on a loaded machine.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace farmtest {
class TestPeer;
}

class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();  // kills a server still running
    // Starts the server and waits (at most timeoutMs) until it answers a handshake: in its own
    // temporary working folder, or with the environment given (whose JOBHUB_WORKDIR it uses).
    static constexpr int kStartTimeoutMs = 20000;
    bool Start();
    bool Start(const QProcessEnvironment& environment, int timeoutMs = kStartTimeoutMs);
    // The server's standard output goes to fd (which stays the caller's) instead of nowhere;
    // set before Start.
    void SetStandardOutput(int fd) { m_standardOutput = fd; }
    // SERVER_TERMINATE, then waits for the exit; true on exit code 0.
    bool Stop();
    // SERVER_TERMINATE from a client of its own; false when no client could send it.
    bool RequestStop();
    // Waits at most timeoutMs for the exit; true when it exited, its code in *exitCode (-1 for
    // a crash).
    bool WaitForExit(int timeoutMs, int* exitCode);
    std::uint16_t Port() const { return m_port; }
    // Resident memory now and at its peak, in MiB (from /proc; 0 when unreadable).
    double RssMiB() const;
    double PeakRssMiB() const;
    // A field of /proc/<pid>/status given in kB ("VmSize:"), in MiB; 0 when unreadable.
    double StatusMiB(const char* field) const;
    QString Program() const;
    qint64 Pid() const { return m_process.processId(); }
    // The server's working folder (JOBHUB_WORKDIR of its environment).
    QString WorkingFolder() const { return m_workingFolder; }
    // The server's log files: their bytes together, and their records (oldest first).
    qint64 LogBytes() const;
    QStringList LogRecords() const;

private:
    QTemporaryDir m_root;
    QProcess m_process;
    std::uint16_t m_port = 0;
    QString m_workingFolder;
    int m_standardOutput = -1;
    std::unique_ptr<farmtest::TestPeer> m_stopper;
};

// A client connected to 127.0.0.1:port and past its handshake under the name; null when it
// could not connect.
std::unique_ptr<farmtest::TestPeer> ConnectedClient(std::uint16_t port, const QString& name);

// CPU seconds (user and system, all threads) the process has used; 0 when it is gone.
double ProcessCpuSeconds(qint64 pid);
// The same for one thread of the process, and the ids of its threads now.
double ThreadCpuSeconds(qint64 pid, qint64 tid);
std::vector<qint64> ThreadIds(qint64 pid);
// Raises this process's descriptor limit to its hard limit, for benches that open thousands of
// connections.
void RaiseDescriptorLimit();

using BenchClock = std::chrono::steady_clock;
inline double Millis(BenchClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
