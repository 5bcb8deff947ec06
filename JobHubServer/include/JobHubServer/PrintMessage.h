// Console printing of the desktop server: every message goes to the standard output (without
// ever waiting for its reader; see OutputEcho), to the Qt debug output when a message handler
// (the logger library) is installed there, and, after SetPrintLogFile, appended with a UTC time
// stamp to the log file, which is opened and closed for every message so it can be read or
// removed while the server runs. The log file is never written through a link and only when it
// is a file of the server's own user with no second name, in a folder nobody else may change
// (LogFiles.h; made 0600); otherwise the message says once why the file is not written.
// Thread-safe (one internal lock), though the server prints from its worker thread only.
#pragma once

#include <QString>

// Turns logging to a file on (non-empty path) or off (empty path).
void SetPrintLogFile(const QString& path);

// printf-style formatting (UTF-8 arguments for %s); a null format prints an empty line.
// 0 when done, -1 when the log file could not be opened (the text was still printed).
int PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PrintMessage(const QString& text);

// Test seam: the text of the log file line for a message at the given UTC time.
QString PrintLogLine(const QString& text, const class QDateTime& utc);
