// fhnr::EventDispatcher: moves the console's server events to the GUI thread and applies them
// to the active and finished task lists and the main window.
//
// Two halves. The nested ThreadSwitcher is what NetMonitor calls on the network thread: each
// call is posted, with copies of its arguments, to the dispatcher's EventBatcher, which runs
// the calls on the GUI thread in the order they were made, in batches at most once per
// kBatchIntervalMs; TaskResultReceived is not posted. Each batch brackets both task lists
// with TaskListWidget::BeginBatch/EndBatch, so a burst of events costs one repaint per frame
// instead of one per event. Nothing is dropped, except the events still pending when the
// monitor reports that the connection is gone (the lists are cleared then anyway). A call made
// on the GUI thread itself is applied at once, after whatever is pending.
// The dispatcher's own overrides are Qt slots, run on the GUI thread only, and apply one
// event each, immediately.
//
// The main window is reached two ways: its ITaskListener operations TaskDestroyed,
// TaskAssigned and TaskComplete are called directly, and its slots addAgent(QString),
// removeAgent(QString), assignAgent(QString, fhnr::Uuid), agentEnabled(QString, bool),
// setAgentDetails(QString, QString, QString, fhnr::Uuid, fhnr::Uuid) and RefreshFinished() are
// invoked by name, so they must be Qt slots (or Q_INVOKABLE).
//
// Ownership: nothing here is owned. The monitor given to SetMonitor is held by a QPointer, so
// either may go first: destroying the dispatcher withdraws its listeners from the monitor
// while that still exists; calls still queued for it are dropped with the object.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <mutex>

#include "NetMonitor/IAgentListener.h"
#include "NetMonitor/ITaskListener.h"
#include "NetUtils/EventBatcher.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class Connection;
class NetMonitor;
class TaskListWidget;

class EventDispatcher : public QObject, public ITaskListener, public IAgentListener {
    Q_OBJECT

public:
    // Longest wait between the arrival of an event and its batch; also the shortest time
    // between two batches (about one frame of a busy display).
    static constexpr int kBatchIntervalMs = EventBatcher::kBatchIntervalMs;

    // One listener call with its arguments, applied to the dispatcher on the GUI thread.
    using PendingEvent = std::function<void(EventDispatcher&)>;

    // Network-thread half: posts every call to its target's batcher (nothing when the target
    // is null). Thread-safe; its lock is held only to read or change the target.
    class ThreadSwitcher : public ITaskListener, public IAgentListener {
    public:
        explicit ThreadSwitcher(EventDispatcher* target = nullptr) : m_target(target) {}
        // Null: later calls go nowhere and the target's pending events are dropped.
        void SetTarget(EventDispatcher* target);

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
        void Post(PendingEvent event);

        std::mutex m_mutex;  // guards m_target
        EventDispatcher* m_target;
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

    // Applies every pending event now, in order, as one batch (GUI thread). The main window
    // calls it before it clears the lists for a refresh, so that nothing older lands after.
    void ApplyPendingEvents();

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

private slots:
    // The monitor's connection went away: events still pending belong to it; drop them.
    void OnConnectionChanged(fhnr::Connection* connection);

private:
    // Moves a task from the active list to the finished list with displayStatus.
    void MoveToFinished(const Uuid& taskID, int displayStatus, bool completed,
                        unsigned int renderTime, bool failed, unsigned int errorCode,
                        const QString& errorMessage);

    ThreadSwitcher m_threadSwitcher;
    QPointer<NetMonitor> m_monitor;  // null once the monitor is destroyed
    QPointer<TaskListWidget> m_activeList;
    QPointer<TaskListWidget> m_finishedList;
    QPointer<QObject> m_mainWindow;
    ITaskListener* m_windowTasks = nullptr;
    QPointer<TaskListWidget> m_batchLists[2];  // the lists the running batch holds
    EventBatcher m_batcher;                    // the GUI-thread end of the switcher's calls
};

}  // namespace fhnr
