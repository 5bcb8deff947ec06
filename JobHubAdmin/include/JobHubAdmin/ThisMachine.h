// Whether a server host the console connected to is this machine, for the actions that only
// make sense there (stop the local server, show its logs, reach it before a port change).
//
// A host counts as this machine when it is the local host name or "localhost" (letters in any
// case, as host names compare), a loopback address (all of 127.0.0.0/8, ::1, and their
// IPv4-mapped and bracketed forms), or one of the machine's own interface addresses. Other
// names are not looked up: a name service query could block the GUI thread for seconds, and
// the console only knows the host by the text it connected with. Any thread.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// ownAddresses: the machine's interface addresses (QNetworkInterface::allAddresses()).
bool IsThisMachine(const QString& host, const QString& localHostName,
                   const QList<QHostAddress>& ownAddresses);
// The same with the machine's current interface addresses.
bool IsThisMachine(const QString& host, const QString& localHostName);
