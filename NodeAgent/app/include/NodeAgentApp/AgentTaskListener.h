// AgentTaskListener: the agent's ITaskListener for the program. Every event is posted as a
// queued call to the AgentHandler on the GUI thread; nothing else happens on the caller's
// thread, so the agent's threads never touch a widget. TaskQueuing, TaskStopped and
// TaskResultReceived post nothing. Any thread may call it; the handler is not owned and must
// outlive the listener's use (the program clears the agent's listener before deleting both).
#pragma once

#include <QObject>
#include <QPointer>

#include "NodeAgent/ITaskListener.h"

class AgentTaskListener : public QObject, public ITaskListener {
    Q_OBJECT
public:
    explicit AgentTaskListener(QObject* handler);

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
    QPointer<QObject> m_handler;
};

// Registers fhnr::Uuid for queued calls under the name "fhnr::Uuid". Idempotent.
void RegisterUuidMetaType();
