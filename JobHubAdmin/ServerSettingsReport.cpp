// The console carries the server's own ServerSettings code (same document, same reading and
// writing) without the server log behind it, which would bring ACE into the console. These
// are the two log entry points ServerSettings calls: the console never has a server log, so
// ServerSettings reports through the Qt warning output instead, which the console's logger
// records.
#include "NetServer/ServerLog.h"

bool HasServerLog() {
    return false;
}

void LogMessage(unsigned /*level*/, const QString& source, const QString& message) {
    qWarning("%s: %s", qUtf8Printable(source), qUtf8Printable(message));
}
