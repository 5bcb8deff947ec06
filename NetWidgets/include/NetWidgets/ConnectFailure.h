// The cause of a failed connection attempt in the words the console and the agent show: the
// connection library tells a refused port, an unknown host name and a real time-out apart, and
// so do their messages. Translated (context "fhnr::ConnectFailure"); any thread.
#pragma once

#include <QString>

#include "fhnr/Connection.h"

namespace fhnr {

// "connection refused", "unknown host", "IPv6 addresses are not supported" (the farm's servers
// listen on IPv4), "connection timed-out", or "the server cannot be reached" for any other
// failure.
QString ConnectFailureCause(Connection::ConnectionError error);

}  // namespace fhnr
