// Qt messages to stderr for the journal, then on to the previous handler.
#include "JobHubService/JournalEcho.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<QtMessageHandler> g_previous{nullptr};

const char* PriorityPrefix(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return SD_DEBUG;
        case QtInfoMsg:
            return SD_INFO;
        case QtWarningMsg:
            return SD_WARNING;
        case QtCriticalMsg:
            return SD_ERR;
        case QtFatalMsg:
            return SD_CRIT;
    }
    return SD_INFO;
}

void EchoHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // One write(2) per line, so lines of different threads never interleave.
    const QByteArray line = JournalLine(type, message);
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, size_t(left));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // stderr gone: the message still reaches the log file
        data += written;
        left -= written;
    }
    if (QtMessageHandler previous = g_previous.load()) previous(type, context, message);
}

}  // namespace

QByteArray JournalLine(QtMsgType type, const QString& message) {
    QString text = message;
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return PriorityPrefix(type) + text.toUtf8() + '\n';
}

void InstallJournalEcho() {
    g_previous.store(qInstallMessageHandler(EchoHandler));
}
