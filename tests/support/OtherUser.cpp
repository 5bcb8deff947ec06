// OtherUser: sockets made by another user, passed back over a Unix socket pair (SCM_RIGHTS).
#include "FarmTestSupport/OtherUser.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace farmtest {

namespace {

// A child that cannot switch users never answers; the wait for its answer ends here.
constexpr int kAnswerTimeoutMs = 30000;

// One byte with room for one descriptor beside it: the message both ends of the hand-over use.
class DescriptorMessage {
public:
    // The header points at this object's own members, which is why copying is deleted: a copy
    // would still point into the original.
    DescriptorMessage() {
        m_message.msg_iov = &m_data;
        m_message.msg_iovlen = 1;
        m_message.msg_control = m_control;
        m_message.msg_controllen = sizeof m_control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    bool Send(int channel, int fd) {
        cmsghdr* header = CMSG_FIRSTHDR(&m_message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        return ::sendmsg(channel, &m_message, 0) == 1;
    }
    // Returns a new descriptor that the caller owns, or -1 when the other end closed without
    // sending, since recvmsg then yields 0 bytes instead of 1.
    int Receive(int channel) {
        if (::recvmsg(channel, &m_message, MSG_CMSG_CLOEXEC) != 1) return -1;
        const cmsghdr* header = CMSG_FIRSTHDR(&m_message);
        if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        return fd;
    }

private:
    char m_byte = 'f';
    iovec m_data{&m_byte, 1};
    alignas(cmsghdr) char m_control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m_message{};
};

// Poll also wakes when the other end hangs up, so a child that exits without an answer is noticed
// before the timeout.
int ReceiveDescriptor(int channel) {
    pollfd wait{channel, POLLIN, 0};
    if (::poll(&wait, 1, kAnswerTimeoutMs) != 1) return -1;
    return DescriptorMessage().Receive(channel);
}

}  // namespace

bool RunningAsRoot() {
    return ::geteuid() == 0;
}

// The order matters: dropping the user id gives up the right to change groups, so that comes last.
// Setting the real, effective and saved ids together leaves no way back to root.
bool BecomeUser(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// Runs make in a forked child that has become the given user and hands its descriptor back, or -1
// on failure. The parent's copy refers to the same open file, so it outlives the child, and the
// caller must close it.
int DescriptorMadeAs(uid_t uid, gid_t gid, const std::function<int()>& make) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (!BecomeUser(uid, gid)) ::_exit(1);
        const int fd = make();
        ::_exit(fd >= 0 && DescriptorMessage().Send(channel[1], fd) ? 0 : 2);
    }
    ::close(channel[1]);
    // The parent has closed its copy of the child's end by now; with it open, the child's exit
    // would not show up as a hang-up and the wait would last the full timeout.
    const int fd = child > 0 ? ReceiveDescriptor(channel[0]) : -1;
    ::close(channel[0]);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return fd;
}

int ConnectedSocketOf(uid_t uid, gid_t gid, std::uint16_t port) {
    return DescriptorMadeAs(uid, gid, [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

int AbstractListenerOf(uid_t uid, gid_t gid, const QByteArray& name) {
    return DescriptorMadeAs(uid, gid, [&name] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Abstract name space: a leading NUL, then the name.
        std::memcpy(address.sun_path + 1, name.constData(), std::size_t(name.size()));
        // The length ends right after the name, because every byte counted is part of an abstract
        // name, trailing zeros too. For a name of 5 bytes it is 2 + 1 + 5 = 8.
        const socklen_t length =
            socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(name.size()));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

namespace {
void Reap(pid_t child, int* status) {
    while (::waitpid(child, status, 0) < 0 && errno == EINTR) {
    }
}
}  // namespace

// True only when fn returned true: a failed fork, a failed user switch and a death by signal all
// give false. fn runs in a copy of the process, so what it changes in ordinary memory is lost.
bool RunAs(uid_t uid, gid_t gid, const std::function<bool()>& fn) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!BecomeUser(uid, gid)) ::_exit(1);
        ::_exit(fn() ? 0 : 2);
    }
    if (child < 0) return false;
    int status = 0;
    Reap(child, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LoopAs::LoopAs(uid_t uid, gid_t gid, const std::function<void()>& fn) {
    m_pid = ::fork();
    if (m_pid != 0) return;
    if (!BecomeUser(uid, gid)) ::_exit(1);
    for (;;) fn();
}

LoopAs::~LoopAs() {
    // After a failed fork the pid is -1, and kill with -1 would signal every process it may reach.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    Reap(m_pid, &status);
}

bool MakeFolderOf(uid_t owner, const QString& path, mode_t mode) {
    const QByteArray name = QFile::encodeName(path);
    // chmod sets the exact mode, since the one given at creation is cut by the umask.
    if (!QDir().mkpath(path) || ::chmod(name.constData(), mode) != 0) return false;
    return owner == ::geteuid() || ::chown(name.constData(), owner, kOtherGid) == 0;
}

bool MakeFileOf(uid_t owner, const QString& path, const QByteArray& bytes, mode_t mode) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return false;
    file.close();
    const QByteArray name = QFile::encodeName(path);
    if (::chmod(name.constData(), mode) != 0) return false;
    return owner == ::geteuid() || ::chown(name.constData(), owner, kOtherGid) == 0;
}

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Looks at a link itself, not its target, and keeps the permission bits with setuid, setgid and
// sticky. 0 means a failed lstat or a mode of 0.
mode_t ModeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

}  // namespace farmtest
