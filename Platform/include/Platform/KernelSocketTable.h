// KernelSocketTable: socket owners from the kernel's socket table, through the sock_diag
// netlink interface (an exact look-up of one socket by both of its ends, the table ss reads).
//
// The socket may be an IPv4 socket or a dual-stack IPv6 one that speaks IPv4 under v4-mapped
// addresses (::ffff:127.0.0.1); both count. An owner counts only while a process still holds
// the socket: the kernel reports a socket that no process holds any more (closed, closing, or
// in TIME_WAIT) as owned by uid 0, so such an entry is "unknown" here, never root. An entry
// whose ends differ from the ones asked for (the kernel falls back to a listening socket when
// no connection matches) is unknown too.
// Stateless and thread-safe: each look-up opens, uses and closes its own netlink socket.
#pragma once

#include "Platform/SocketOwnerLookup.h"

namespace platform {

class KernelSocketTable : public SocketOwnerLookup {
public:
    SocketOwner OwnerOf(const sockaddr_in& self, const sockaddr_in& other) const override;
};

}  // namespace platform
