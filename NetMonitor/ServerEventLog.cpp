#include "NetMonitor/ServerEventLog.h"

namespace fhnr {

// Information and above are on; debug (every per-event line) is off by default.
Q_LOGGING_CATEGORY(lcServerEvents, "fhnr.console.events", QtInfoMsg)

}  // namespace fhnr
