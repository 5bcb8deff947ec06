// Monitor: receiver of the task events of one session, subscribed with
// ServerSession::SetMonitor. Called on the connection's callback thread, in wire order, with the
// subscribed ServerSession proxy and a temporary ServerTask proxy (valid during the call; copy
// it to keep it). Every override has a default that does nothing. A callback may call back into
// the connection, detach itself and delete its session proxy.
#pragma once

#include <QString>

#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class Monitor {
public:
    virtual ~Monitor() = default;
    virtual void TaskCreated(ServerSession& session, ServerTask& task, const QString& description) {}
    virtual void TaskDestroyed(ServerSession& session, ServerTask& task) {}
    // agent is the agent's address text; an empty agent means the task went back to the queue.
    virtual void TaskAssigned(ServerSession& session, ServerTask& task, const QString& agent,
                              const QString& startTime) {}
    virtual void TaskStarted(ServerSession& session, ServerTask& task, unsigned resultsExpected) {}
    virtual void TaskProgress(ServerSession& session, ServerTask& task, float progress) {}
    virtual void TaskWarning(ServerSession& session, ServerTask& task, unsigned level) {}
    // A result is stored on the server. The default asks for nothing; the usual override
    // returns task.RequestResult(resultNumber).
    virtual int TaskResultReady(ServerSession& session, ServerTask& task, unsigned resultNumber) {
        return 0;
    }
    virtual void TaskResult(ServerSession& session, ServerTask& task, unsigned resultNumber,
                            const void* data, unsigned size) {}
    virtual void TaskCompleted(ServerSession& session, ServerTask& task) {}
    virtual void TaskCancelled(ServerSession& session, ServerTask& task) {}
    // paused: true held, false released (or given back to the queue).
    virtual void TaskPaused(ServerSession& session, ServerTask& task, bool paused) {}
    // The description of a task whose stored results follow (answer to RequestResults).
    virtual void TaskDescription(const Uuid& taskID, const QString& description) {}
    // The task failed on its agent, or no agent of its type exists.
    virtual void TaskFailed(ServerSession& session, ServerTask& task, unsigned errorCode,
                            const QString& errorMessage) {}
    // The render time in ms of a completed task; called just before TaskCompleted.
    virtual void TaskRenderTime(ServerSession& session, ServerTask& task, unsigned renderTimeMs) {}
};

}  // namespace fhnr
