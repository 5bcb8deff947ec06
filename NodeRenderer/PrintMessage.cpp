#include "NodeRenderer/PrintMessage.h"

#include <QDateTime>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "NetUtils/LogFiles.h"

namespace noderenderer {
namespace {

constexpr std::size_t kInitialBuffer = 256;

QString& LogPath() {
    static QString path;
    return path;
}

// Keeps one message's console write and log append together when threads print at once.
std::mutex& PrintLock() {
    static std::mutex lock;
    return lock;
}

// Why the log file was last not used; empty after it was. Guarded by PrintLock().
QString& LogRefusal() {
    static QString refusal;
    return refusal;
}

// Says on the standard error, once for each new reason, why the log file is not written;
// PrintLock() held.
void ReportUnusedLogFile(const QString& why) {
    if (why == LogRefusal()) return;
    LogRefusal() = why;
    std::fprintf(stderr, "NodeRenderer: The --log file is not written: %s\n",
                 why.toLocal8Bit().constData());
}

}  // namespace

void SetPrintLogFile(const QString& path) {
    std::lock_guard<std::mutex> lock(PrintLock());
    LogPath() = path;
    LogRefusal().clear();
}

QString FormatLogLine(const QString& text, const QDateTime& utc) {
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QString::asprintf("[%04d/%02d/%02d:%02d:%02d:%02d.%03d] : ", d.year(), d.day(),
                             d.month(), t.hour(), t.minute(), t.second(), t.msec()) +
           text + QLatin1Char('\n');
}

int PrintMessage(const char* format, ...) {
    std::vector<char> buffer(kInitialBuffer);
    for (;;) {
        va_list args;
        va_start(args, format);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (needed < 0) return -1;
        if (static_cast<std::size_t>(needed) < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::lock_guard<std::mutex> lock(PrintLock());
    std::fputs(buffer.data(), stdout);
    std::fflush(stdout);
    if (LogPath().isEmpty()) return 0;
    const FileResult appended = AppendToLogFile(
        LogPath(),
        FormatLogLine(QString::fromLocal8Bit(buffer.data()), QDateTime::currentDateTimeUtc())
            .toLocal8Bit());
    if (!appended) {
        ReportUnusedLogFile(appended.error);
        return -1;
    }
    LogRefusal().clear();
    return 0;
}

}  // namespace noderenderer
