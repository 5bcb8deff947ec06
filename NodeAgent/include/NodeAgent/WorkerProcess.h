// WorkerProcess: starting, watching and ending the node agent's render worker process.
//
// A worker is started with fork and exec and an argument list: no shell ever parses its
// command line. The child asks the kernel to kill it when its parent goes away
// (PR_SET_PDEATHSIG), so workers never outlive their agent. The kernel sends that signal when
// the THREAD that forked ends, not the process; that is why every fork is made by one
// launcher thread that lives as long as the ProcessLauncher object (the agent), never by the
// short-lived thread that asked for the worker. The child keeps no descriptor of the agent
// but the standard three, and reports a failed exec back through a close-on-exec pipe, so
// "program missing" is told apart from "program started and failed".
//
// Thread-safety: Launch may be called from any thread; calls are served one at a time.
// The free functions are thread-safe; the caller serialises the use of one pid (the agent
// holds its process lock), and only KillAndReap reaps a child, so a pid names the same
// process until then.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace fhnr {

class ProcessLauncher {
public:
    ProcessLauncher();
    // Ends the launcher thread. Children started by it receive SIGKILL from the kernel.
    ~ProcessLauncher();

    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;

    // Starts program with arguments (argv[0] is the program path) in workingFolder, with
    // this process's environment plus the entries of extraEnvironment ("NAME=value", replacing
    // an inherited entry of the same name). Returns the child's pid, or -1 with *error set to
    // the errno of the failed step (fork, chdir or exec).
    pid_t Launch(const QString& program, const QStringList& arguments,
                 const QStringList& extraEnvironment, const QString& workingFolder, int* error);

private:
    void Run();

    std::mutex mutex_;  // guards job_, stop_ and the thread's start
    std::condition_variable wake_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_;
};

// True when path names a regular file this process may execute.
bool IsExecutableFile(const QString& path);

// The exit code of a child that has ended, without reaping it; nothing while it runs. A child
// ended by a signal reports 128 + the signal number. Exit statuses are read as signed bytes,
// so a worker's exit(-2) reads -2.
std::optional<int> PeekExitCode(pid_t pid);

// True while the child has not ended (false once it has been reaped).
bool ProcessRunning(pid_t pid);

// Sends SIGKILL and reaps the child (also when it had ended by itself).
void KillAndReap(pid_t pid);

// Lowers the child's scheduling priority by 10 steps of niceness below this process.
// Returns false (errno set) when the kernel refuses.
bool LowerPriority(pid_t pid);

// The folder of the running program's executable.
QString AgentProgramFolder();

}  // namespace fhnr
