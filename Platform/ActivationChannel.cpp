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
// True when the peer at the other end of the connected socket runs as this user.
bool PeerIsThisUser(const QLocalSocket* peer) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &size) != 0)
        return false;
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
    socket.write(kRequest);
    const bool sent = socket.waitForBytesWritten(timeoutMs);
    socket.disconnectFromServer();
    return sent;
}

}  // namespace platform
