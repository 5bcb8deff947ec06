// AdminPeers: which peers may administer the server: stop it (SERVER_TERMINATE), make their
// connection the host application's (SERVER_HOSTAPPCONNECTION), move the render bin
// ("SetRenderBinPath ") and set the agents' command line ("SetAgentCommandLine ").
//
// A peer whose address is listed in the settings' AdminHosts may. A loopback peer may when
// the socket at its end belongs to the user the server runs as or to root, as the kernel's
// socket table tells; another user of this machine counts as any other host, and so does a
// loopback peer whose owner cannot be found. Every other peer may not. Agents and clients of
// any user are served as before: only these commands ask.
//
// Thread-safe: the hosts are guarded by a leaf lock, the look-up runs without it (reactor
// thread and store lanes ask).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <QMutex>
#include <QString>
#include <QStringList>
#include <memory>

#include "Platform/SocketOwnerLookup.h"

class AdminPeers {
public:
    // Owners from the kernel's socket table; the server's user is this process's.
    AdminPeers();
    // owners must not be null; serverUid: the user the server counts as its own.
    AdminPeers(std::unique_ptr<platform::SocketOwnerLookup> owners, uid_t serverUid);
    ~AdminPeers();
    AdminPeers(const AdminPeers&) = delete;
    AdminPeers& operator=(const AdminPeers&) = delete;

    // Addresses allowed besides this machine's own users (blank entries are skipped; an
    // IPv4 address may be given in its v4-mapped IPv6 form).
    void SetHosts(const QStringList& hosts);

    // True when the peer at the other end of the connection (`peer` its address, `self` the
    // server's end) may administer. On refusal *why (when given) says why, naming the peer.
    bool Allows(const sockaddr_in& peer, const sockaddr_in& self, QString* why) const;

private:
    bool IsListed(const QString& host) const;

    const std::unique_ptr<platform::SocketOwnerLookup> m_owners;
    const uid_t m_serverUid;
    mutable QMutex m_lock;  // leaf lock: guards m_hosts
    QStringList m_hosts;
};
