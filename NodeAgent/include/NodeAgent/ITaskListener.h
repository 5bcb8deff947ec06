// ITaskListener: the node agent's task events, as the agent window's task list needs them.
//
// The agent (NetworkAgent) calls these from the thread on which the event happens: the
// connection library's command thread (TaskCreated, TaskCancelled), the worker link's
// reactor thread (TaskActive, TaskProgressUpdate, TaskComplete, TaskFailed) and the hang
// watchdog's thread (TaskWarning); a worker start reports from the thread that tried it. An implementation must therefore be thread-safe and should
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
    // A worker start failed (errorCode and reason as the agent logged them); the next start
    // waits retryMs. Called on the thread that tried the start.
    virtual void WorkerStartFailed(unsigned int errorCode, QString reason, int retryMs) = 0;
    // A worker registered after one or more failed starts: the back-off is over.
    virtual void WorkerStartRecovered() = 0;
    virtual ~ITaskListener() = default;
};
