// SystemdNotifySink: the status reports of a service that systemd started, sent through
// systemd's notification protocol (sd_notify) instead of the service layer's status file.
//
// Each ServiceStatus becomes one notification: READY=1 when the service runs, STOPPING=1 when
// a stop begins, STATUS= with the state in words, and for a failed end ERRNO= with its cause
// (the record's serviceSpecificExitCode, an errno value, when the service set one). After the
// final (stopped) report the sink waits, bounded, until systemd has read it, so the report is
// still credited to the service when the process ends right afterwards.
//
// Without NOTIFY_SOCKET (a unit of another type than notify) the reports go nowhere and Report
// still succeeds. Thread-safe: sd_notify keeps no state between calls.
#pragma once

#include <QByteArray>
#include <QString>

#include "Platform/ServiceHost.h"
#include "Platform/ServiceTypes.h"

namespace platform {

// True when systemd started this process as a service: NOTIFY_SOCKET is set (a notify unit),
// or INVOCATION_ID is (any unit type).
bool StartedBySystemd();

// True when the record ends a run that failed: stopped with a Win32 exit code or a cause.
bool IsFailedStop(const ServiceStatus& status);

class SystemdNotifySink : public IServiceStatusSink {
public:
    bool Report(const ServiceStatus& status) override;

    // The notification for a status record ("READY=1\nSTATUS=Running: ...").
    static QByteArray Message(const ServiceStatus& status);
    // The notification for a failure before any status could be reported.
    static QByteArray FailureMessage(const QString& reason, int errnoValue);
    // Sends message as it is; false when it could not be sent (true without NOTIFY_SOCKET).
    static bool Notify(const QByteArray& message);
    // Notify for the process's last message: then waits (at most kFinalReportWaitUsec) until
    // systemd has read it.
    static bool NotifyFinal(const QByteArray& message);

    // How long the sink waits for systemd to read the final report.
    static constexpr quint64 kFinalReportWaitUsec = 5'000'000;
};

}  // namespace platform
