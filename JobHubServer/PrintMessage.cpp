// The log file line puts the day before the month ("[yyyy/dd/MM:hh:mm:ss.zzz] : text"), unlike
// the server log; readers of existing files rely on that order.
#include "JobHubServer/PrintMessage.h"

#include <QDateTime>
#include <QMutex>
#include <QVector>
#include <cstdarg>
#include <cstdio>

#include "NetUtils/LogFiles.h"
#include "NetUtils/OutputEcho.h"

namespace {

constexpr int kInitialBufferSize = 256;

QMutex g_printLock;
QString g_logFile;  // guarded by g_printLock, as the two below
bool g_logToFile = false;
QString g_logRefusal;  // why the log file was last not used; empty after it was

// Says (once for each new reason, on the standard output and error) why the log file is not
// written; g_printLock held.
void ReportUnusedLogFile(const QString& why) {
    if (why == g_logRefusal) return;
    g_logRefusal = why;
    const QByteArray line = QStringLiteral("The --log file is not written: %1").arg(why).toUtf8();
    OutputEcho::StandardOutput().Write(line + '\n');
    std::fprintf(stderr, "JobHubServer: %s\n", line.constData());
}

// Qt's own handler (Qt hands it back in place of "none installed").
QtMessageHandler DefaultQtMessageHandler() {
    static const QtMessageHandler handler = [] {
        const QtMessageHandler current = qInstallMessageHandler(nullptr);
        const QtMessageHandler qtDefault = qInstallMessageHandler(current);
        return qtDefault;
    }();
    return handler;
}

// True when someone (the logger library) installed a Qt message handler; without one the Qt
// debug output is this process's stderr, which would only repeat the line on the terminal.
bool HasQtMessageHandler() {
    const QtMessageHandler qtDefault = DefaultQtMessageHandler();
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    return current != nullptr && current != qtDefault;
}

}  // namespace

void SetPrintLogFile(const QString& path) {
    QMutexLocker lock(&g_printLock);
    g_logFile = path;
    g_logToFile = !path.isEmpty();
    g_logRefusal.clear();
}

QString PrintLogLine(const QString& text, const QDateTime& utc) {
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QString::asprintf("[%04d/%02d/%02d:%02d:%02d:%02d.%03d] : ", d.year(), d.day(),
                             d.month(), t.hour(), t.minute(), t.second(), t.msec()) +
           text;
}

int PrintMessage(const QString& text) {
    QMutexLocker lock(&g_printLock);
    const QByteArray bytes = text.toUtf8();
    OutputEcho::StandardOutput().Write(bytes + '\n');
    if (HasQtMessageHandler()) qDebug("%s", bytes.constData());
    if (!g_logToFile) return 0;
    const QString line = PrintLogLine(text, QDateTime::currentDateTimeUtc());
    const FileResult appended = AppendToLogFile(g_logFile, line.toUtf8() + '\n');
    if (!appended) {
        ReportUnusedLogFile(appended.error);
        return -1;
    }
    g_logRefusal.clear();
    return 0;
}

int PrintMessage(const char* format, ...) {
    if (!format) return PrintMessage(QString());
    QVector<char> buffer(kInitialBufferSize);
    for (;;) {
        va_list args;
        va_start(args, format);
        const int needed = std::vsnprintf(buffer.data(), size_t(buffer.size()), format, args);
        va_end(args);
        if (needed < 0) return PrintMessage(QString());
        if (needed < buffer.size()) break;
        buffer.resize(buffer.size() * 2);  // did not fit: double and format again
    }
    return PrintMessage(QString::fromUtf8(buffer.constData()));
}
