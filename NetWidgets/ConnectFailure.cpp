/*
 * Maps a connection error to a short translated phrase that names its cause.
 */
#include "NetWidgets/ConnectFailure.h"

#include <QCoreApplication>

namespace fhnr {

QString ConnectFailureCause(Connection::ConnectionError error) {
    // The context is written out in each call so that lupdate lists the texts.
    switch (error) {
        case Connection::ConnectionRefused:
            return QCoreApplication::translate("fhnr::ConnectFailure", "connection refused");
        case Connection::HostNotFound:
            return QCoreApplication::translate("fhnr::ConnectFailure", "unknown host");
        case Connection::AddressNotSupported:
            return QCoreApplication::translate("fhnr::ConnectFailure",
                                               "IPv6 addresses are not supported");
        case Connection::TimedOut:
            return QCoreApplication::translate("fhnr::ConnectFailure", "connection timed-out");
        // Codes without a case of their own end here, so any value yields a text; an error that
        // needs its own wording must get a case above.
        default:
            return QCoreApplication::translate("fhnr::ConnectFailure", "the server cannot be reached");
    }
}

}  // namespace fhnr
