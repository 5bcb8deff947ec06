// AgentTaskListener: the agent's ITaskListener for the program. Every event is posted, with
// copies of its arguments, to the AgentHandler's EventBatcher, which applies it on the GUI
// thread in the order the events were made (batched with the other events and the log lines of
// the same moment); nothing else happens on the caller's thread, so the agent's threads never
// touch a widget. TaskQueuing, TaskStopped and TaskResultReceived post nothing. Any thread may
// call it; the handler is not owned and must outlive the listener's use (the program clears the
// agent's listener before deleting both).
#pragma once

#include <functional>

#include "NodeAgent/ITaskListener.h"

class AgentHandler;

class AgentTaskListener : public ITaskListener {
public:
    explicit AgentTaskListener(AgentHandler* handler);

    void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                     QString destination, QString owner) override;
    void TaskQueuing(fhnr::Uuid taskID) override;
    void TaskStopped(fhnr::Uuid taskID) override;
    void TaskCancelled(fhnr::Uuid taskID) override;
    void TaskActive(fhnr::Uuid taskID) override;
    void TaskComplete(fhnr::Uuid taskID) override;
    void TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) override;
    void TaskProgressUpdate(fhnr::Uuid taskID, int progress) override;
    void TaskWarning(fhnr::Uuid taskID, int warningLevel) override;
    void TaskResultReceived(fhnr::Uuid taskID, QString path) override;
    void WorkerStartFailed(unsigned int errorCode, QString reason, int retryMs) override;
    void WorkerStartRecovered() override;

private:
    // Posts the call of one handler slot (nothing without a handler).
    void Post(std::function<void(AgentHandler&)> slot);

    AgentHandler* const m_handler;
};

// Registers fhnr::Uuid for queued calls under the name "fhnr::Uuid". Idempotent.
void RegisterUuidMetaType();
