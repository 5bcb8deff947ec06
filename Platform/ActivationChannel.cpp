#include "Platform/ActivationChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>

namespace platform {
namespace {
const char kRequest[] = "activate\n";
// A request line is tiny; a peer that sends more is cut off here.
constexpr qint64 kMaxRequestBytes = 64;
// True when the process at the other end of the connected socket (for a requester: the one
// that listens) runs as this user; false when that cannot be told.
bool PeerIsThisUser(const QLocalSocket* socket, uid_t* peerUid = nullptr) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &size) != 0)
        return false;
    if (peerUid) *peerUid = credentials.uid;
    return credentials.uid == ::getuid();
}
}  // namespace

ActivationChannel::ActivationChannel(const QString& program, QObject* parent)
    : QObject(parent), m_name(ChannelName(program)), m_server(new QLocalServer(this)) {
    m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    connect(m_server, &QLocalServer::newConnection, this, &ActivationChannel::OnNewConnection);
}

QString ActivationChannel::ChannelName(const QString& program) {
    QString name = program + QStringLiteral("-activate-") + QString::number(::getuid());
    const QString guard = qEnvironmentVariable("JOBHUB_GUARD_NAME");
    if (!guard.isEmpty()) name += QLatin1Char('-') + guard;
    return name;
}

bool ActivationChannel::Listen() {
    if (m_server->listen(m_name)) return true;
    qWarning() << "Activation channel" << m_name << "not opened:" << m_server->errorString();
    return false;
}

void ActivationChannel::OnNewConnection() {
    while (QLocalSocket* peer = m_server->nextPendingConnection()) {
        if (!PeerIsThisUser(peer)) {
            qWarning() << "Activation request from another user ignored on" << m_name;
            peer->abort();
            peer->deleteLater();
            continue;
        }
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            peer->read(kMaxRequestBytes);
            peer->disconnectFromServer();
            emit activationRequested();
        });
    }
}

bool ActivationChannel::RequestActivation(const QString& program, int timeoutMs) {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(ChannelName(program));
    if (!socket.waitForConnected(timeoutMs)) return false;
    // Anyone may bind a name in the abstract name space: a listener of another user gets
    // nothing, not even the request line.
    uid_t listenerUid = 0;
    if (!PeerIsThisUser(&socket, &listenerUid)) {
        qWarning() << "Activation channel" << socket.serverName() << "is held by uid"
                   << listenerUid << "- no request sent";
        socket.abort();
        return false;
    }
    socket.write(kRequest);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return sent;
}

}  // namespace platform
