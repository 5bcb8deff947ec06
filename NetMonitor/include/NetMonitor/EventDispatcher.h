// fhnr::EventDispatcher: moves the console's server events to the GUI thread and applies them
// to the active and finished task lists and the main window.
//
// Two halves. The nested ThreadSwitcher is what NetMonitor calls on the network thread: each
// call is appended, with copies of its arguments, to one queue of pending events, and the
// dispatcher's (GUI) thread is woken when the queue stops being empty; TaskResultReceived is
// not queued. The GUI thread applies the queue in batches, in the order the calls were made,
// at most once per kBatchIntervalMs: each batch brackets both task lists with
// TaskListWidget::BeginBatch/EndBatch, so a burst of events costs one repaint per frame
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

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <mutex>
#include <vector>

#include "NetMonitor/IAgentListener.h"
#include "NetMonitor/ITaskListener.h"
#include "NetMonitor/NetMonitor.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class Connection;
class TaskListWidget;

class EventDispatcher : public QObject, public ITaskListener, public IAgentListener {
    Q_OBJECT

public:
    // Longest wait between the arrival of an event and its batch; also the shortest time
    // between two batches (about one frame of a busy display).
    static constexpr int kBatchIntervalMs = 50;

    // One listener call with its arguments, applied to the dispatcher on the GUI thread.
    using PendingEvent = std::function<void(EventDispatcher&)>;

    // Network-thread half: queues every call for its target (nothing when the target is null).
    // Thread-safe; its lock is held only to append or take the queue.
    class ThreadSwitcher : public ITaskListener, public IAgentListener {
    public:
        explicit ThreadSwitcher(EventDispatcher* target = nullptr) : m_target(target) {}
        void SetTarget(EventDispatcher* target);
        // Takes every pending event, oldest first (GUI thread).
        std::vector<PendingEvent> TakePending();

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

        std::mutex m_mutex;  // guards both members
        EventDispatcher* m_target;
        std::vector<PendingEvent> m_pending;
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
    // The queue became non-empty: apply it now, or when a frame has passed since the last batch.
    void ScheduleApply();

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
    QTimer m_batchTimer;         // single shot: the next batch
    QElapsedTimer m_sinceBatch;  // time since the last batch was applied
    bool m_applying = false;     // a batch is being applied (guards against re-entry)
};

}  // namespace fhnr
