// SocketOwnerLookup: which user owns a TCP socket of this machine.
//
// A connection from a loopback address comes from a process of this machine; the kernel's
// socket table names the user that created the socket at its other end. The server asks
// through this interface (KernelSocketTable reads the real table) so tests can name owners
// of their own. Implementations are thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <QString>

namespace platform {

// The answer of one lookup: known with the owner's uid, or unknown with the reason.
struct SocketOwner {
    bool known = false;
    uid_t uid = 0;
    QString error;

    static SocketOwner Of(uid_t uid) { return SocketOwner{true, uid, QString()}; }
    static SocketOwner Unknown(const QString& why) { return SocketOwner{false, 0, why}; }
};

class SocketOwnerLookup {
public:
    virtual ~SocketOwnerLookup() = default;
    // The owner of the TCP socket whose own end is `self` and whose other end is `other`
    // (addresses and ports in network byte order, as in sockaddr_in): an IPv4 socket, or an
    // IPv6 one that has these ends in their v4-mapped form.
    virtual SocketOwner OwnerOf(const sockaddr_in& self, const sockaddr_in& other) const = 0;
};

}  // namespace platform
