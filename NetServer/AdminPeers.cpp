#include "NetServer/AdminPeers.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <QMutexLocker>
#include <cstring>

#include "Platform/KernelSocketTable.h"

namespace {
constexpr uid_t kRootUid = 0;
constexpr std::uint32_t kLoopbackNetwork = 127;  // 127.0.0.0/8

QString HostText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

QString EndpointText(const sockaddr_in& address) {
    return QStringLiteral("%1:%2").arg(HostText(address)).arg(ntohs(address.sin_port));
}

bool IsLoopback(const sockaddr_in& address) {
    return (ntohl(address.sin_addr.s_addr) >> 24) == kLoopbackNetwork;
}

// The server listens on IPv4 and knows each peer by its IPv4 address, also one that connects
// from a dual-stack socket: a host listed in the v4-mapped form (::ffff:10.0.0.2) stands for
// that IPv4 address.
QString PeerHostText(const QString& host) {
    in6_addr mapped{};
    if (::inet_pton(AF_INET6, host.toLatin1().constData(), &mapped) != 1 ||
        !IN6_IS_ADDR_V4MAPPED(&mapped))
        return host;
    sockaddr_in address{};
    std::memcpy(&address.sin_addr, &mapped.s6_addr[12], sizeof address.sin_addr);
    return HostText(address);
}
}  // namespace

AdminPeers::AdminPeers()
    : AdminPeers(std::make_unique<platform::KernelSocketTable>(), ::geteuid()) {}

AdminPeers::AdminPeers(std::unique_ptr<platform::SocketOwnerLookup> owners, uid_t serverUid)
    : m_owners(std::move(owners)), m_serverUid(serverUid) {}

AdminPeers::~AdminPeers() = default;

void AdminPeers::SetHosts(const QStringList& hosts) {
    QMutexLocker locker(&m_lock);
    m_hosts.clear();
    for (const QString& host : hosts)
        if (!host.trimmed().isEmpty()) m_hosts << PeerHostText(host.trimmed());
}

bool AdminPeers::IsListed(const QString& host) const {
    QMutexLocker locker(&m_lock);
    return m_hosts.contains(host);
}

bool AdminPeers::Allows(const sockaddr_in& peer, const sockaddr_in& self, QString* why) const {
    QString reason;
    if (!why) why = &reason;
    if (IsListed(HostText(peer))) return true;
    if (!IsLoopback(peer)) {
        *why = QStringLiteral("%1 is not an administration host").arg(EndpointText(peer));
        return false;
    }
    // The peer's socket has the peer's address as its own end and ours as the other.
    const platform::SocketOwner owner = m_owners->OwnerOf(peer, self);
    if (!owner.known) {
        *why =
            QStringLiteral("the user of %1 is unknown (%2)").arg(EndpointText(peer), owner.error);
        return false;
    }
    if (owner.uid == m_serverUid || owner.uid == kRootUid) return true;
    *why = QStringLiteral("%1 belongs to uid %2, neither the server's user nor root")
               .arg(EndpointText(peer))
               .arg(owner.uid);
    return false;
}
