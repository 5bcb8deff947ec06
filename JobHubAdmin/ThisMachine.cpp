#include "JobHubAdmin/ThisMachine.h"

#include <QNetworkInterface>

namespace {

const QString kLocalHost = QStringLiteral("localhost");

// The address a host text names, without the brackets an IPv6 address may be written in;
// null for a name.
QHostAddress AddressOf(const QString& host) {
    QString text = host.trimmed();
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    QHostAddress address;
    if (!address.setAddress(text)) return QHostAddress();
    // ::ffff:127.0.0.1 and the like are the IPv4 address they carry.
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : address;
}

}  // namespace

bool IsThisMachine(const QString& host, const QString& localHostName,
                   const QList<QHostAddress>& ownAddresses) {
    const QString name = host.trimmed();
    if (name.isEmpty()) return false;
    if (name.compare(kLocalHost, Qt::CaseInsensitive) == 0) return true;
    if (!localHostName.isEmpty() && name.compare(localHostName, Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address = AddressOf(name);
    if (address.isNull()) return false;
    if (address.isLoopback()) return true;
    for (const QHostAddress& own : ownAddresses)
        if (address.isEqual(own, QHostAddress::TolerantConversion)) return true;
    return false;
}

bool IsThisMachine(const QString& host, const QString& localHostName) {
    return IsThisMachine(host, localHostName, QNetworkInterface::allAddresses());
}
