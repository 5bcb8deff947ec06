// SystemdNotifySink: status records to sd_notify messages.
#include "Platform/SystemdNotifySink.h"

#include <systemd/sd-daemon.h>

#include <QtGlobal>

namespace platform {
namespace {

// The result has no trailing newline, so callers can add further assignments around it. A text
// such as "disk full\nretry" goes out as "STATUS=disk full retry".
QByteArray StatusLine(const QString& words) {
    // One line: the protocol separates its assignments by newlines.
    QString line = words;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return "STATUS=" + line.toUtf8();
}

// Begins with its own newline because it is always appended to a StatusLine: cause 13 adds
// "\nERRNO=13".
QByteArray ErrnoLine(int errnoValue) {
    return "\nERRNO=" + QByteArray::number(errnoValue);
}

}  // namespace

// A variable that is set but empty counts the same as one that is absent.
bool StartedBySystemd() {
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET") ||
           !qEnvironmentVariableIsEmpty("INVOCATION_ID");
}

// The exit codes count only in the stopped state; a pending or running record that carries one is
// not a failure.
bool IsFailedStop(const ServiceStatus& status) {
    return status.currentState == SERVICE_STOPPED &&
           (status.win32ExitCode != 0 || status.serviceSpecificExitCode != 0);
}

QByteArray SystemdNotifySink::Message(const ServiceStatus& status) {
    switch (status.currentState) {
        case SERVICE_START_PENDING:
            return StatusLine(QStringLiteral("Starting"));
        case SERVICE_RUNNING:
            return "READY=1\n" +
                   StatusLine(QStringLiteral("Running: the server accepts connections"));
        case SERVICE_STOP_PENDING:
            return "STOPPING=1\n" +
                   StatusLine(QStringLiteral("Stopping: returning running tasks to the queue and "
                                             "saving the queue documents"));
        case SERVICE_STOPPED:
            if (!IsFailedStop(status)) return StatusLine(QStringLiteral("Stopped"));
            // The specific code is tested first because it is an errno value, which can be put in
            // words and passed on as ERRNO=. On Linux 98 gives "Stopped after a failure: Address
            // already in use" and ERRNO=98. A Win32 code is no errno, so it appears only in the
            // text.
            if (status.serviceSpecificExitCode != 0) {
                const int cause = int(status.serviceSpecificExitCode);
                return StatusLine(QStringLiteral("Stopped after a failure: %1")
                                      .arg(qt_error_string(cause))) +
                       ErrnoLine(cause);
            }
            return StatusLine(
                QStringLiteral("Stopped after a failure (error %1)").arg(status.win32ExitCode));
        default:
            return StatusLine(QStringLiteral("State %1").arg(status.currentState));
    }
}

QByteArray SystemdNotifySink::FailureMessage(const QString& reason, int errnoValue) {
    QByteArray message = StatusLine(reason);
    if (errnoValue != 0) message += ErrnoLine(errnoValue);
    return message;
}

bool SystemdNotifySink::Notify(const QByteArray& message) {
    // sd_notify returns a negative errno on failure, 0 without a socket and a positive value once
    // sent. The first argument 0 leaves NOTIFY_SOCKET in the environment, so later reports still
    // find it.
    return ::sd_notify(0, message.constData()) >= 0;
}

// The result tells only whether the message was sent; a wait that runs out after five seconds does
// not change it.
bool SystemdNotifySink::NotifyFinal(const QByteArray& message) {
    const bool sent = Notify(message);
    // The process ends right after its final message; systemd credits a message to the
    // service only while it can still find the sender, so wait until it has read this one.
    if (sent) ::sd_notify_barrier(0, kFinalReportWaitUsec);
    return sent;
}

bool SystemdNotifySink::Report(const ServiceStatus& status) {
    const QByteArray message = Message(status);
    // Only the stopped report may block its caller; the others return once sent.
    return status.currentState == SERVICE_STOPPED ? NotifyFinal(message) : Notify(message);
}

}  // namespace platform
