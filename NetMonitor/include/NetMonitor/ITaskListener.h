// ITaskListener: the console's receiver of task events.
//
// fhnr::NetMonitor calls it on the connection library's network thread, with the monitor's
// locks held, so an implementation must only hand each call on (fhnr::EventDispatcher's
// ThreadSwitcher posts it to the GUI thread) and must never call back into NetMonitor. The
// main window implements it too; the dispatcher calls it there on the GUI thread.
// The node agent has its own, different interface of this name; the two never meet in one
// program.
#pragma once

#include <QString>

#include "fhnr/Uuid.h"

class ITaskListener {
public:
    virtual void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                             QString destination, QString owner) = 0;
    virtual void TaskDestroyed(fhnr::Uuid taskID) = 0;
    virtual void TaskQueuing(fhnr::Uuid taskID) = 0;
    virtual void TaskStopped(fhnr::Uuid taskID) = 0;
    virtual void TaskCancelled(fhnr::Uuid taskID) = 0;
    // startTime "dd/MM/yy hh:mm:ss"; empty when the server took the task back from its agent.
    virtual void TaskAssigned(fhnr::Uuid taskID, QString agent, QString startTime) = 0;
    virtual void TaskStarting(fhnr::Uuid taskID) = 0;
    virtual void TaskActive(fhnr::Uuid taskID) = 0;
    // renderTime in milliseconds.
    virtual void TaskComplete(fhnr::Uuid taskID, unsigned int renderTime) = 0;
    virtual void TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) = 0;
    virtual void TaskProgressUpdate(fhnr::Uuid taskID, int progress) = 0;
    virtual void TaskWarning(fhnr::Uuid taskID, int warningLevel) = 0;
    virtual void TaskResultReceived(fhnr::Uuid taskID, unsigned int resultNumber, QString path) = 0;
    virtual void TaskOrderSwapped(fhnr::Uuid task1ID, fhnr::Uuid task2ID) = 0;
    // taskDetails: the console's "#Key@Value" text of a finished task (values escaped, see
    // EventDispatcher::GetTaskDetail).
    virtual void CompletedTaskRestored(fhnr::Uuid taskID, fhnr::Uuid sessionID,
                                       QString taskDetails) = 0;
    virtual ~ITaskListener() = default;
};
