// Qt messages to stderr for the journal, then on to the previous handler.
#include "JobHubService/JournalEcho.h"

#include <systemd/sd-daemon.h>

#include <atomic>

#include "NetUtils/OutputEcho.h"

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
    // Through the one echo of stderr that the server log shares, so lines never interleave
    // and a journal that does not take them never holds the service; the message still
    // reaches the logger library's file.
    OutputEcho::StandardError().Write(JournalLine(type, message));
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
