/*
 * Starts worker processes and offers helpers to check, reprioritise and kill them. Launch prepares
 * everything that needs memory, then hands a job to the launcher's own thread, which forks, and
 * waits for the result. That thread must live as long as the launcher, because Linux sends the
 * parent-death signal when the forking thread ends, not just the whole process. mutex_ guards the
 * single job slot, the stop flag and the results.
 */
#include "NodeAgent/WorkerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace fhnr {

namespace {

constexpr int kLowerPriorityBy = 10;
constexpr int kLowestPriority = 19;

// argv/envp prepared before fork: the child may not allocate.
struct ExecImage {
    // argv and envp point into these strings, so the vector must be complete before the first
    // pointer is taken; growing it later could move the characters.
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string path;
    std::string folder;
};

std::vector<std::string> MergedEnvironment(const QStringList& extra) {
    std::vector<std::string> entries;
    // An inherited entry is left out when extra sets the same name, so LANG=C gives way to LANG=de
    // instead of standing beside it.
    auto overridden = [&extra](const char* entry) {
        const char* eq = std::strchr(entry, '=');
        const std::string name(entry, eq ? static_cast<std::size_t>(eq - entry) : std::strlen(entry));
        for (const QString& e : extra) {
            if (e.section(QLatin1Char('='), 0, 0).toStdString() == name) return true;
        }
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        if (!overridden(*e)) entries.emplace_back(*e);
    }
    for (const QString& e : extra) entries.push_back(e.toStdString());
    return entries;
}

void CloseInheritedDescriptors(int keep) {
    // close_range exists from Linux 5.9; the loop covers older kernels.
    if (keep > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) {
        for (int fd = 3; fd < keep; ++fd) close(fd);
    }
    if (syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) {
        const long max = sysconf(_SC_OPEN_MAX);
        for (long fd = keep + 1; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
    }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const ExecImage& image, pid_t parent, int errorPipe) {
    int error = 0;
    // The parent may have died before prctl took effect, in which case no signal would ever come;
    // a changed parent pid reveals that.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // A blocked signal mask and an ignored SIGPIPE would survive exec, so both are put back for
    // the worker.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    CloseInheritedDescriptors(errorPipe);
    // The folder changes before exec, so a relative program path is resolved against the new
    // folder.
    if (!image.folder.empty() && chdir(image.folder.c_str()) != 0) {
        error = errno;
    } else {
        execve(image.path.c_str(), image.argv.data(), image.envp.data());
        error = errno;
    }
    ssize_t ignored = write(errorPipe, &error, sizeof(error));
    (void)ignored;
    _exit(127);
}

pid_t ForkExec(const ExecImage& image, int* error) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) ExecChild(image, parent, pipeFds[1]);
    // The parent's write end has to go before the read below, or the read would never see the end
    // of the pipe after a successful exec.
    close(pipeFds[1]);
    if (pid < 0) {
        *error = errno;
        close(pipeFds[0]);
        return -1;
    }
    int childError = 0;
    ssize_t n;
    do {
        n = read(pipeFds[0], &childError, sizeof(childError));
    } while (n < 0 && errno == EINTR);
    close(pipeFds[0]);
    // A successful exec closes the pipe and the read gives 0 bytes; a full int is the errno of a
    // failed chdir or exec. That child is reaped here, so the caller gets no pid to look after.
    if (n == static_cast<ssize_t>(sizeof(childError))) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        *error = childError;
        return -1;
    }
    *error = 0;
    return pid;
}

}  // namespace

ProcessLauncher::ProcessLauncher() = default;

ProcessLauncher::~ProcessLauncher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProcessLauncher::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || job_; });
        if (stop_) return;
        std::function<void()> job = std::move(job_);
        // A moved-from std::function need not be empty, and the waits test job_ to see whether the
        // slot is free.
        job_ = nullptr;
        // The job takes mutex_ itself to store its result, so running it under the lock would
        // deadlock.
        lock.unlock();
        job();
        lock.lock();
    }
}

pid_t ProcessLauncher::Launch(const QString& program, const QStringList& arguments,
                              const QStringList& extraEnvironment, const QString& workingFolder,
                              int* error) {
    auto image = std::make_shared<ExecImage>();
    image->path = QFile::encodeName(program).toStdString();
    image->folder = QFile::encodeName(workingFolder).toStdString();
    image->strings.push_back(image->path);
    for (const QString& a : arguments) image->strings.push_back(a.toStdString());
    const std::size_t argc = image->strings.size();
    for (std::string& e : MergedEnvironment(extraEnvironment)) image->strings.push_back(std::move(e));
    // The program and its arguments come first, the environment after them: with two arguments
    // argc is 3 and entries from index 3 go to envp.
    for (std::size_t i = 0; i < image->strings.size(); ++i) {
        (i < argc ? image->argv : image->envp).push_back(image->strings[i].data());
    }
    image->argv.push_back(nullptr);
    image->envp.push_back(nullptr);

    struct Result {
        bool done = false;
        pid_t pid = -1;
        int error = 0;
    };
    auto result = std::make_shared<Result>();
    std::condition_variable doneCond;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread(&ProcessLauncher::Run, this);
    // One request at a time: a second caller waits until the slot is free.
    wake_.wait(lock, [this] { return !job_ || stop_; });
    if (stop_) {
        *error = ECANCELED;
        return -1;
    }
    job_ = [this, image, result, &doneCond] {
        int e = 0;
        const pid_t pid = ForkExec(*image, &e);
        // Held through the notify calls, so Launch cannot return and destroy its local doneCond
        // while it is still being signalled.
        std::lock_guard<std::mutex> done(mutex_);
        result->pid = pid;
        result->error = e;
        result->done = true;
        doneCond.notify_all();
        wake_.notify_all();
    };
    wake_.notify_all();
    doneCond.wait(lock, [&result] { return result->done; });
    *error = result->error;
    return result->pid;
}

bool IsExecutableFile(const QString& path) {
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    // Directories usually carry the execute bit as well, hence the test for a regular file.
    if (stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return access(native.constData(), X_OK) == 0;
}

std::optional<int> PeekExitCode(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so the code can be read again and the pid stays reserved.
    // While the child runs, si_pid remains 0.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return std::nullopt;
    if (info.si_pid != pid) return std::nullopt;
    // Read as a signed byte, so exit(255) comes back as -1; death by SIGKILL (9) gives 137 below.
    if (info.si_code == CLD_EXITED) return static_cast<int>(static_cast<signed char>(info.si_status));
    return 128 + info.si_status;
}

bool ProcessRunning(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    // A pid that is no longer our child (reaped) is not running either.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != pid;
}

void KillAndReap(pid_t pid) {
    // Essential before kill: 0 would address the whole process group and -1 every process this
    // user may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool LowerPriority(pid_t pid) {
    // -1 is a valid priority, so only errno can tell it from a failure.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return false;
    // Relative to the agent's own value and capped: 0 becomes 10, 15 becomes 19.
    const int lowered = std::min(own + kLowerPriorityBy, kLowestPriority);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), lowered) == 0;
}

QString AgentProgramFolder() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    // Qt cannot give the program's folder before the application object exists. The last path part
    // is cut off: /opt/x/agent gives /opt/x.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

}  // namespace fhnr
