// Starting through posix_spawn (vfork and exec, no code of ours in the child) keeps the start
// safe in a process with many threads. The watcher waits in poll() on two descriptors: the
// read end of the program's standard error and a pidfd that becomes readable when the program
// ends. The pidfd matters: a program that hands its standard error on to a child of its own
// (the server starting a console) would otherwise keep the pipe open after its end, and it
// would never be reaped.
#include "Platform/SessionProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {

struct SessionProgram::Watch {
    mutable std::mutex mutex;
    bool ended = false;
    int status = 0;
    bool statusKnown = false;
    QByteArray errorTail;  // the last kKeptErrorBytes of its standard error
    bool tailCut = false;  // errorTail lost its beginning

    void Append(const char* data, ssize_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        errorTail.append(data, int(size));
        const int excess = errorTail.size() - ProgramEnd::kKeptErrorBytes;
        if (excess <= 0) return;
        errorTail.remove(0, excess);
        tailCut = true;
    }
    void Finish(bool known, int waitStatus) {
        std::lock_guard<std::mutex> lock(mutex);
        statusKnown = known;
        status = waitStatus;
        ended = true;
    }
};

namespace {

constexpr int kReadBytes = 4096;
constexpr int kNoTimeout = -1;

QString ErrnoText(int cause) {
    return QString::fromLocal8Bit(std::strerror(cause));
}

// Reads what is there once, passes it on to this process's standard error and keeps it.
// False at the end of the pipe (or when it cannot be read any more).
bool PassOn(int errorPipe, SessionProgram::Watch* watch) {
    char buffer[kReadBytes];
    const ssize_t got = ::read(errorPipe, buffer, sizeof buffer);
    if (got < 0) return errno == EINTR;
    if (got == 0) return false;
    for (ssize_t written = 0; written < got;) {
        const ssize_t step = ::write(STDERR_FILENO, buffer + written, size_t(got - written));
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) break;  // nowhere to pass it on to: it is still kept
        written += step;
    }
    watch->Append(buffer, got);
    return true;
}

bool HasInput(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLHUP)) != 0;
}

// The watcher thread: passes on the program's standard error until the program ends, then
// what is left in the pipe, reaps the program and records how it ended. Without a pidfd
// (a kernel older than 5.3) the end of the pipe stands for the program's end.
void WatchProgram(pid_t pid, int errorPipe, int pidfd,
                  std::shared_ptr<SessionProgram::Watch> watch) {
    bool pipeOpen = true;
    for (;;) {
        std::vector<pollfd> waits;
        if (pipeOpen) waits.push_back({errorPipe, POLLIN, 0});
        if (pidfd >= 0) waits.push_back({pidfd, POLLIN, 0});
        if (waits.empty()) break;
        if (::poll(waits.data(), nfds_t(waits.size()), kNoTimeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pipeOpen && waits.front().revents != 0) pipeOpen = PassOn(errorPipe, watch.get());
        if (pidfd >= 0 && waits.back().revents != 0) break;
    }
    while (pipeOpen && HasInput(errorPipe)) pipeOpen = PassOn(errorPipe, watch.get());
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    ::close(errorPipe);
    if (pidfd >= 0) ::close(pidfd);
    watch->Finish(reaped == pid, status);
}

// NULL-terminated argument or environment vector over the byte arrays, which must outlive it.
std::vector<char*> Vector(QByteArrayList& items) {
    std::vector<char*> vector;
    for (QByteArray& item : items) vector.push_back(item.data());
    vector.push_back(nullptr);
    return vector;
}

// Spawns the program with standard input /dev/null and standard error errorWrite, in a new
// session, with no signal blocked and SIGPIPE at its default; 0 or the error number.
int Spawn(const ProgramLaunch& launch, int errorWrite, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorWrite, STDERR_FILENO);
    const QByteArray folder = QFile::encodeName(launch.workingDirectory);
    if (!folder.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, folder.constData());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray program = QFile::encodeName(launch.program);
    QByteArrayList arguments{program};
    for (const QString& argument : launch.arguments) arguments << QFile::encodeName(argument);
    std::vector<char*> argv = Vector(arguments);
    QByteArrayList variables;
    for (const QString& variable : launch.environment.toStringList())
        variables << variable.toLocal8Bit();
    std::vector<char*> envp = Vector(variables);
    char** environment = launch.environment.isEmpty() ? environ : envp.data();

    const int result =
        ::posix_spawn(pid, program.constData(), &actions, &attributes, argv.data(), environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

}  // namespace

SessionProgram::SessionProgram(pid_t pid, std::shared_ptr<Watch> watch)
    : m_pid(pid), m_watch(std::move(watch)) {}

std::shared_ptr<StartedProgram> SessionProgram::Start(const ProgramLaunch& launch, QString* error) {
    // posix_spawn reports a failed chdir and a failed exec alike: name the missing piece here.
    if (!launch.workingDirectory.isEmpty() && !QFileInfo(launch.workingDirectory).isDir()) {
        *error =
            QStringLiteral("the working directory %1 does not exist").arg(launch.workingDirectory);
        return nullptr;
    }
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        *error = QStringLiteral("no pipe for its standard error: %1").arg(ErrnoText(errno));
        return nullptr;
    }
    pid_t pid = 0;
    const int spawned = Spawn(launch, errorPipe[1], &pid);
    ::close(errorPipe[1]);
    if (spawned != 0) {
        ::close(errorPipe[0]);
        *error = ErrnoText(spawned);
        return nullptr;
    }
    // The program is this process's child and nobody else reaps it, so its id stays its own
    // until the watcher waits for it.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    auto watch = std::make_shared<Watch>();
    std::thread(WatchProgram, pid, errorPipe[0], pidfd, watch).detach();
    return std::shared_ptr<StartedProgram>(new SessionProgram(pid, std::move(watch)));
}

bool SessionProgram::Ended(ProgramEnd* end) const {
    std::lock_guard<std::mutex> lock(m_watch->mutex);
    if (!m_watch->ended) return false;
    if (!end) return true;
    *end = ProgramEnd();
    if (!m_watch->statusKnown) {
        end->exitCode = -1;
    } else if (WIFSIGNALED(m_watch->status)) {
        end->signal = WTERMSIG(m_watch->status);
    } else {
        end->exitCode = WEXITSTATUS(m_watch->status);
    }
    QByteArray tail = m_watch->errorTail;
    // A cut tail starts inside a line: keep whole lines only.
    if (m_watch->tailCut) tail.remove(0, tail.indexOf('\n') + 1);
    end->errorOutput = QString::fromLocal8Bit(tail);
    return true;
}

}  // namespace platform
