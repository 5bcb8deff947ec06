#include "Platform/KernelSocketTable.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// The kernel answers an exact look-up at once; the limit only bounds a kernel that does not.
constexpr time_t kReplyTimeoutSeconds = 1;
// One answer is one inet_diag_msg with a few attributes; this holds it with room to spare.
constexpr std::size_t kReplyBytes = 8192;
constexpr std::uint32_t kSequence = 1;

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Closes the descriptor when the look-up ends, however it ends.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : m_fd(fd) {}
    ~ScopedDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

QString SystemError(const char* what, int error) {
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what),
                                        QString::fromLocal8Bit(std::strerror(error)));
}

DiagRequest ExactRequest(const sockaddr_in& self, const sockaddr_in& other) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: the one socket with these ends
    request.header.nlmsg_seq = kSequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = self.sin_port;
    request.body.id.idiag_dport = other.sin_port;
    request.body.id.idiag_src[0] = self.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = other.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Whether the entry's address is the IPv4 address: itself in the first word of an IPv4
// socket's entry, or its v4-mapped form ::ffff:a.b.c.d in an IPv6 socket's. A dual-stack IPv6
// socket connected to an IPv4 address is found by the IPv4 look-up, and the kernel answers
// with the socket's own family and addresses.
bool SameAddress(std::uint8_t family, const __be32 entry[4], in_addr_t address) {
    if (family == AF_INET) return entry[0] == address;
    return family == AF_INET6 && entry[0] == 0 && entry[1] == 0 && entry[2] == htonl(0xFFFF) &&
           entry[3] == address;
}

bool HasEnds(const inet_diag_msg& entry, const sockaddr_in& self, const sockaddr_in& other) {
    return entry.id.idiag_sport == self.sin_port && entry.id.idiag_dport == other.sin_port &&
           SameAddress(entry.idiag_family, entry.id.idiag_src, self.sin_addr.s_addr) &&
           SameAddress(entry.idiag_family, entry.id.idiag_dst, other.sin_addr.s_addr);
}

SocketOwner Judge(const inet_diag_msg& entry, const sockaddr_in& self, const sockaddr_in& other) {
    if (!HasEnds(entry, self, other))
        return SocketOwner::Unknown(QStringLiteral("no socket of this machine has these ends"));
    // Only a socket that belongs to an open file has its creator's uid in the table.
    if (entry.idiag_inode == 0)
        return SocketOwner::Unknown(
            QStringLiteral("the socket is closing and no process holds it any more"));
    return SocketOwner::Of(entry.idiag_uid);
}

SocketOwner ReadAnswer(int fd, const sockaddr_in& self, const sockaddr_in& other) {
    alignas(nlmsghdr) char reply[kReplyBytes];
    const ssize_t received = ::recv(fd, reply, sizeof reply, 0);
    if (received < 0) return SocketOwner::Unknown(SystemError("socket table not answering", errno));
    int left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != kSequence) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            if (failure->error == -ENOENT)
                return SocketOwner::Unknown(
                    QStringLiteral("no socket of this machine has these ends"));
            return SocketOwner::Unknown(SystemError("socket table look-up", -failure->error));
        }
        if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return Judge(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)), self, other);
    }
    return SocketOwner::Unknown(QStringLiteral("the socket table gave no answer"));
}

}  // namespace

SocketOwner KernelSocketTable::OwnerOf(const sockaddr_in& self, const sockaddr_in& other) const {
    const ScopedDescriptor netlink(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return SocketOwner::Unknown(SystemError("socket table not opened", errno));
    const timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const DiagRequest request = ExactRequest(self, other);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return SocketOwner::Unknown(SystemError("socket table not asked", errno));
    return ReadAnswer(netlink.get(), self, other);
}

}  // namespace platform
