// The server's global log for tests of the server core: written below a test's own folder,
// never echoed to the console. Header only: the test program links NetServer itself.
#pragma once

#include <QString>

#include "NetServer/ServerLog.h"

namespace farmtest {

// Stops any global server log, then installs one writing into folder (a path ending in '/').
// The server stops it again on shutdown; tests call StopServerLog() when they end.
inline void InstallQuietServerLog(const QString& folder) {
    StopServerLog();
    auto* log = new ServerLog(folder);
    log->SetEcho(nullptr);
    delete SetGlobalServerLog(log);
}

}  // namespace farmtest
