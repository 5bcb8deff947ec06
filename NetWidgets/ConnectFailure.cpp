#include "NetWidgets/ConnectFailure.h"

#include <QCoreApplication>

namespace fhnr {

QString ConnectFailureCause(Connection::ConnectionError error) {
    const char* const kContext = "fhnr::ConnectFailure";
    switch (error) {
        case Connection::ConnectionRefused:
            return QCoreApplication::translate(kContext, "connection refused");
        case Connection::HostNotFound:
            return QCoreApplication::translate(kContext, "unknown host");
        case Connection::TimedOut:
            return QCoreApplication::translate(kContext, "connection timed-out");
        default:
            return QCoreApplication::translate(kContext, "the server cannot be reached");
    }
}

}  // namespace fhnr
