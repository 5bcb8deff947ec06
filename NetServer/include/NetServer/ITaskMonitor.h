// fhnr::ITaskMonitor: how a Job reports what happened to its task.
//
// The server implements it and turns each report into store changes and monitor
// notifications. A Job calls these without holding its own lock (the implementation takes
// the server lock and the monitors lock). Calls come from whichever server thread changed
// the job: the reactor thread, the scheduler thread or an executor thread.
#pragma once

#include "fhnr/Uuid.h"

#include <QString>
#include <cstdint>

namespace fhnr {

class ITaskMonitor {
public:
    virtual ~ITaskMonitor() = default;

    // A result arrived for the task; data points at size bytes owned by the caller and
    // valid only for the duration of the call. Stores it and, once it is on disk, announces
    // it; returns false (with the reason in *error) when it could not be stored: nothing is
    // announced then, and the job fails the task.
    virtual bool TaskResultReceived(const Uuid& sessionId, const Uuid& taskId,
                                    unsigned resultIndex, const std::uint8_t* data,
                                    unsigned size, QString* error) = 0;
    virtual void TaskProgressUpdate(const Uuid& sessionId, const Uuid& taskId,
                                    float progress) = 0;
    // renderTimeMs: the task's render time in milliseconds.
    virtual void TaskComplete(const Uuid& sessionId, const Uuid& taskId,
                              unsigned renderTimeMs) = 0;
    virtual void TaskCancelled(const Uuid& sessionId, const Uuid& taskId) = 0;
    virtual void TaskFailed(const Uuid& sessionId, const Uuid& taskId) = 0;
    // The job failed the task itself (a result it could not store): the error is recorded
    // and announced like an error the agent reported.
    virtual void TaskFailureDecided(const Uuid& sessionId, const Uuid& taskId, int code,
                                    const QString& message) {
        (void)sessionId;
        (void)taskId;
        (void)code;
        (void)message;
    }
};

}  // namespace fhnr
