// ITaskListener: the node agent's task events, as the agent window's task list needs them.
//
// The agent (NetworkAgent) calls these from the thread on which the event happens: the
// connection library's command thread (TaskCreated, TaskCancelled), the worker link's
// reactor thread (TaskActive, TaskProgressUpdate, TaskComplete, TaskFailed) and the hang
// watchdog's thread (TaskWarning). An implementation must therefore be thread-safe and should
// only hand the event on (the program posts each one to its GUI thread). It must not call back
// into the agent. TaskQueuing, TaskStopped and TaskResultReceived are part of the interface
// but the agent never calls them.
#pragma once

#include <QString>

#include "fhnr/Uuid.h"

class ITaskListener {
public:
    virtual void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                             QString destination, QString owner) = 0;
    virtual void TaskQueuing(fhnr::Uuid taskID) = 0;
    virtual void TaskStopped(fhnr::Uuid taskID) = 0;
    virtual void TaskCancelled(fhnr::Uuid taskID) = 0;
    virtual void TaskActive(fhnr::Uuid taskID) = 0;
    virtual void TaskComplete(fhnr::Uuid taskID) = 0;
    virtual void TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) = 0;
    virtual void TaskProgressUpdate(fhnr::Uuid taskID, int progress) = 0;
    virtual void TaskWarning(fhnr::Uuid taskID, int warningLevel) = 0;
    virtual void TaskResultReceived(fhnr::Uuid taskID, QString path) = 0;
    // The worker program could not be started at all; the program stops the agent.
    virtual void OnAgentRenderProcessFailed() = 0;
    virtual ~ITaskListener() = default;
};
