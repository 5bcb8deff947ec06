// fhnr::EventDispatcher: moves the console's server events to the GUI thread and applies them
// to the active and finished task lists and the main window.
//
// Two halves. The nested ThreadSwitcher is what NetMonitor calls on the network thread: each
// call is re-posted by name (QMetaObject::invokeMethod, Qt::AutoConnection) to the dispatcher,
// so it runs later on the dispatcher's (GUI) thread, in the order posted; TaskResultReceived
// is not posted. The dispatcher's own overrides are Qt slots and run on the GUI thread only.
//
// The main window is reached two ways: its ITaskListener operations TaskDestroyed,
// TaskAssigned and TaskComplete are called directly, and its slots addAgent(QString),
// removeAgent(QString), assignAgent(QString, fhnr::Uuid), agentEnabled(QString, bool),
// setAgentDetails(QString, QString, QString, fhnr::Uuid, fhnr::Uuid) and RefreshFinished() are
// invoked by name, so they must be Qt slots (or Q_INVOKABLE).
//
// Ownership: nothing here is owned. Destroying the dispatcher withdraws its listeners from
// the monitor given to SetMonitor; calls still queued for it are dropped with the object.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "NetMonitor/IAgentListener.h"
#include "NetMonitor/ITaskListener.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class NetMonitor;
class TaskListWidget;

class EventDispatcher : public QObject, public ITaskListener, public IAgentListener {
    Q_OBJECT

public:
    // Network-thread half: posts every call to its target (nothing when the target is null).
    class ThreadSwitcher : public ITaskListener, public IAgentListener {
    public:
        explicit ThreadSwitcher(QObject* target = nullptr) : m_target(target) {}
        void SetTarget(QObject* target) { m_target = target; }

        void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                         QString destination, QString owner) override;
        void TaskDestroyed(fhnr::Uuid taskID) override;
        void TaskQueuing(fhnr::Uuid taskID) override;
        void TaskStopped(fhnr::Uuid taskID) override;
        void TaskCancelled(fhnr::Uuid taskID) override;
        void TaskAssigned(fhnr::Uuid taskID, QString agent, QString startTime) override;
        void TaskStarting(fhnr::Uuid taskID) override;
        void TaskActive(fhnr::Uuid taskID) override;
        void TaskComplete(fhnr::Uuid taskID, unsigned int renderTime) override;
        void TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) override;
        void TaskProgressUpdate(fhnr::Uuid taskID, int progress) override;
        void TaskWarning(fhnr::Uuid taskID, int warningLevel) override;
        void TaskResultReceived(fhnr::Uuid taskID, unsigned int resultNumber,
                                QString path) override;
        void TaskOrderSwapped(fhnr::Uuid task1ID, fhnr::Uuid task2ID) override;
        void CompletedTaskRestored(fhnr::Uuid taskID, fhnr::Uuid sessionID,
                                   QString taskDetails) override;
        void AgentConnected(QString agentAddr) override;
        void AgentDisconnected(QString agentAddr) override;
        void AgentAssigned(QString agentAddr, fhnr::Uuid sessionID) override;
        void AgentStatusChanged(QString agentAddr, bool enabled) override;
        void AgentDetails(QString agentAddr, QString agentName, QString agentType,
                          fhnr::Uuid assignedSession, fhnr::Uuid assignedTask) override;

    private:
        QObject* m_target;
    };

    explicit EventDispatcher(QObject* parent = nullptr);
    ~EventDispatcher() override;

    // Remembers the monitor and registers the thread switcher as its task and agent listener.
    void SetMonitor(NetMonitor* monitor);
    void SetActiveTaskList(TaskListWidget* list);
    void SetFinishedTaskList(TaskListWidget* list);
    // The console's MainWindow (a QObject and an ITaskListener); any such type works, which
    // keeps this library free of the program's window class.
    template <class Window>
    void SetMainWindow(Window* window) {
        SetMainWindowParts(window, window);
    }
    void SetMainWindowParts(QObject* window, ITaskListener* windowTasks);

    ThreadSwitcher* Switcher() { return &m_threadSwitcher; }

    // The value of key in a "#Key@Value" details text, unescaped; empty when the key is absent
    // or occurs more than once.
    static QString GetTaskDetail(const QString& details, const QString& key);

public slots:
    void TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                     QString destination, QString owner) override;
    void TaskDestroyed(fhnr::Uuid taskID) override;
    void TaskQueuing(fhnr::Uuid taskID) override;
    void TaskStopped(fhnr::Uuid taskID) override;
    void TaskCancelled(fhnr::Uuid taskID) override;
    void TaskAssigned(fhnr::Uuid taskID, QString agent, QString startTime) override;
    void TaskStarting(fhnr::Uuid taskID) override;
    void TaskActive(fhnr::Uuid taskID) override;
    void TaskComplete(fhnr::Uuid taskID, unsigned int renderTime) override;
    void TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) override;
    void TaskProgressUpdate(fhnr::Uuid taskID, int progress) override;
    void TaskWarning(fhnr::Uuid taskID, int warningLevel) override;
    void TaskResultReceived(fhnr::Uuid taskID, unsigned int resultNumber, QString path) override;
    void TaskOrderSwapped(fhnr::Uuid task1ID, fhnr::Uuid task2ID) override;
    void CompletedTaskRestored(fhnr::Uuid taskID, fhnr::Uuid sessionID,
                               QString taskDetails) override;
    void AgentConnected(QString agentAddr) override;
    void AgentDisconnected(QString agentAddr) override;
    void AgentAssigned(QString agentAddr, fhnr::Uuid sessionID) override;
    void AgentStatusChanged(QString agentAddr, bool enabled) override;
    void AgentDetails(QString agentAddr, QString agentName, QString agentType,
                      fhnr::Uuid assignedSession, fhnr::Uuid assignedTask) override;

private:
    // Moves a task from the active list to the finished list with displayStatus.
    void MoveToFinished(const Uuid& taskID, int displayStatus, bool completed,
                        unsigned int renderTime, bool failed, unsigned int errorCode,
                        const QString& errorMessage);

    ThreadSwitcher m_threadSwitcher;
    NetMonitor* m_monitor = nullptr;
    QPointer<TaskListWidget> m_activeList;
    QPointer<TaskListWidget> m_finishedList;
    QPointer<QObject> m_mainWindow;
    ITaskListener* m_windowTasks = nullptr;
};

}  // namespace fhnr
