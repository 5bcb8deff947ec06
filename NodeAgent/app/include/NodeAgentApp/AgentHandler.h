// AgentHandler: the node agent's GUI-side end. It starts, stops and re-targets the server
// connection thread, and turns the agent's task events (posted by AgentTaskListener) into task
// list rows, tray states and agent log lines. Failing worker starts are shown in the window's
// status bar and tray tool tip (with the pause before the next start) until a worker starts.
//
// The agent's other threads reach the handler through its EventBatcher (Events()): the task
// listener posts every event there, and the agent log its lines for the window. The batcher
// runs them on the GUI thread in the order they happened, at most every 50 ms, each batch
// between the window's BeginBatch and EndBatch, so that a busy agent redraws its window once
// per batch instead of once per event.
//
// Lives on the GUI thread; every slot runs there, so the label map and the widgets need no
// lock. The thread and the window are not owned; the window may be null (no list, no tray).
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include "NetUtils/EventBatcher.h"
#include "fhnr/Uuid.h"

class AgentThread;

namespace fhnr {
class AgentWindow;
class TaskListWidget;
}  // namespace fhnr

class AgentHandler : public QObject {
    Q_OBJECT
public:
    AgentHandler(AgentThread* thread, fhnr::AgentWindow* window);
    ~AgentHandler() override;

    // "owner/description" of a created task; empty for an unknown id.
    QString Label(const fhnr::Uuid& taskID) const { return m_labels.value(taskID); }

    // The ordered hop to the GUI thread for the task events and the window's log lines.
    fhnr::EventBatcher* Events() { return &m_events; }

public slots:
    void StopAgent();
    void StartAgent();
    void WorkerStartFailed(uint errorCode, QString reason, int retryMs);
    void WorkerStartRecovered();
    void UpdateServer(QString server);
    void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                     QString destination, QString owner);
    void TaskQueuing(fhnr::Uuid taskID);
    void TaskStopped(fhnr::Uuid taskID);
    void TaskCancelled(fhnr::Uuid taskID);
    void TaskActive(fhnr::Uuid taskID);
    void TaskComplete(fhnr::Uuid taskID);
    void TaskFailed(fhnr::Uuid taskID, uint errorCode, QString errorMessage);
    void TaskProgressUpdate(fhnr::Uuid taskID, int progress);
    void TaskWarning(fhnr::Uuid taskID, int warningLevel);
    void TaskResultReceived(fhnr::Uuid taskID, QString path);

private:
    void SetTrayState(int state);

    AgentThread* const m_thread;
    fhnr::AgentWindow* const m_window;
    fhnr::TaskListWidget* const m_taskList;
    QMap<fhnr::Uuid, QString> m_labels;
    fhnr::EventBatcher m_events;
};
