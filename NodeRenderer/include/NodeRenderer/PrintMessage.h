// PrintMessage: the worker's console and log-file output.
//
// Every message goes to standard output unchanged; when a log file was set, it is also
// appended there as one line "[yyyy/dd/MM:hh:mm:ss.zzz] : text" (UTC, day before month),
// opening and closing the file for each message so nothing is lost if the worker dies. The
// file is never written through a link and only when it is a file of the worker's own user
// with no second name, in a folder nobody else may change (LogFiles.h; made 0600); otherwise
// the standard error says once why it is not written.
// The log file is set while the command line is read, before any other thread exists;
// PrintMessage itself may be called from any thread.
#pragma once

#include <QDateTime>
#include <QString>

namespace noderenderer {

// Sets (or with an empty path clears) the log file. Call before other threads start.
void SetPrintLogFile(const QString& path);

// printf-style. Returns 0, or -1 when the log file could not be opened (the console
// output has happened all the same).
int PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log line for a message at a given UTC time (exposed for tests).
QString FormatLogLine(const QString& text, const QDateTime& utc);

}  // namespace noderenderer
