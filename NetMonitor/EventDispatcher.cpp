// fhnr::EventDispatcher: the GUI-thread end of the console's event path.
//
// The switcher's overrides run on the network thread with NetMonitor's locks held; they only
// post to the dispatcher's batcher (a short lock, and one wake-up of the GUI thread when its
// queue was empty). Everything else here runs on the GUI thread.
#include "NetMonitor/EventDispatcher.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaObject>

#include "NetMonitor/NetMonitor.h"
#include "NetMonitor/NetworkServerMonitor.h"
#include "NetWidgets/TaskListWidget.h"

namespace fhnr {

namespace {

// All fields are fixed two-digit numbers, and without an AM/PM marker the hours run from 00 to 23.
// Text of any other shape parses to an invalid QDateTime.
const QString kStartTimeFormat = QStringLiteral("dd/MM/yy hh:mm:ss");

// "yy" reads as 19yy; the server writes years of this century. GUI thread only: the last
// answer is kept, since a burst of starts carries the same few seconds over and over.
QDateTime ParseStartTime(const QString& text) {
    static QString lastText;
    static QDateTime lastTime;
    // An empty text is never answered from the cache, because it would compare equal to the
    // initial lastText before anything was parsed.
    if (text == lastText && !text.isEmpty()) return lastTime;
    QDateTime time = QDateTime::fromString(text, kStartTimeFormat);
    // For example, "05/03/24 10:00:00" is read as 1924 and moved to 2024. A text that did not
    // parse skips the shift and is returned as an invalid time.
    if (time.isValid() && time.date().year() < 2000) time = time.addYears(100);
    // Failed parses are remembered too, so a repeated bad text costs one comparison and gives the
    // same invalid time.
    lastText = text;
    lastTime = time;
    return time;
}

// Missing, non-numeric, negative or too large text all give 0: "90" gives 90, "-1" and "" give 0.
// A caller cannot tell a real 0 from an absent value.
unsigned int ReadDecimal(const QString& text) {
    bool ok = false;
    const unsigned int value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

// --- thread switcher (network thread) --------------------------------------------------------

void EventDispatcher::ThreadSwitcher::SetTarget(EventDispatcher* target) {
    // Exchanges the pointer under the lock but touches the batcher only after releasing it, so
    // m_mutex is never held while the batcher takes its own lock.
    EventDispatcher* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_target;
        m_target = target;
    }
    // Queued events carry a raw pointer to the dispatcher they were posted for, so they must go
    // when that dispatcher is being detached. Replacing one dispatcher by another leaves the old
    // queue alone.
    if (!target && previous) previous->m_batcher.DropPending();
}

// Every queued override ends here. The target is copied under the lock and used after it; what
// keeps it alive in between is NetMonitor's listener mutex, held around the listener call, which
// the destructor has to take before it can go on.
void EventDispatcher::ThreadSwitcher::Post(PendingEvent event) {
    EventDispatcher* target = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        target = m_target;
    }
    if (!target) return;
    // The target is fixed at posting time, so an event runs on the dispatcher that was current
    // then, even if SetTarget has changed it since.
    target->m_batcher.Post([target, event = std::move(event)] { event(*target); });
}

void EventDispatcher::ThreadSwitcher::TaskCreated(Uuid newTaskID, Uuid sessionID,
                                                  QString description, QString destination,
                                                  QString owner) {
    // Captured by value, here and in the overrides below: the closure runs later on the GUI
    // thread, when this call's parameters no longer exist. A reference capture would dangle.
    Post([=](EventDispatcher& d) {
        d.TaskCreated(newTaskID, sessionID, description, destination, owner);
    });
}

void EventDispatcher::ThreadSwitcher::TaskDestroyed(Uuid taskID) {
    Post([=](EventDispatcher& d) { d.TaskDestroyed(taskID); });
}

void EventDispatcher::ThreadSwitcher::TaskQueuing(Uuid taskID) {
    Post([=](EventDispatcher& d) { d.TaskQueuing(taskID); });
}

void EventDispatcher::ThreadSwitcher::TaskStopped(Uuid taskID) {
    Post([=](EventDispatcher& d) { d.TaskStopped(taskID); });
}

void EventDispatcher::ThreadSwitcher::TaskCancelled(Uuid taskID) {
    Post([=](EventDispatcher& d) { d.TaskCancelled(taskID); });
}

void EventDispatcher::ThreadSwitcher::TaskAssigned(Uuid taskID, QString agent, QString startTime) {
    // The start time travels as text and is parsed on the GUI thread, because ParseStartTime keeps
    // unguarded static state.
    Post([=](EventDispatcher& d) { d.TaskAssigned(taskID, agent, startTime); });
}

void EventDispatcher::ThreadSwitcher::TaskStarting(Uuid taskID) {
    Post([=](EventDispatcher& d) { d.TaskStarting(taskID); });
}

void EventDispatcher::ThreadSwitcher::TaskActive(Uuid taskID) {
    Post([=](EventDispatcher& d) { d.TaskActive(taskID); });
}

void EventDispatcher::ThreadSwitcher::TaskComplete(Uuid taskID, unsigned int renderTime) {
    Post([=](EventDispatcher& d) { d.TaskComplete(taskID, renderTime); });
}

void EventDispatcher::ThreadSwitcher::TaskFailed(Uuid taskID, unsigned int errorCode,
                                                 QString errorMessage) {
    Post([=](EventDispatcher& d) { d.TaskFailed(taskID, errorCode, errorMessage); });
}

void EventDispatcher::ThreadSwitcher::TaskProgressUpdate(Uuid taskID, int progress) {
    Post([=](EventDispatcher& d) { d.TaskProgressUpdate(taskID, progress); });
}

void EventDispatcher::ThreadSwitcher::TaskWarning(Uuid taskID, int warningLevel) {
    Post([=](EventDispatcher& d) { d.TaskWarning(taskID, warningLevel); });
}

void EventDispatcher::ThreadSwitcher::TaskResultReceived(Uuid, unsigned int, QString) {
    // Never queued: result files are the collectors' business, not the window's.
}

void EventDispatcher::ThreadSwitcher::TaskOrderSwapped(Uuid task1ID, Uuid task2ID) {
    Post([=](EventDispatcher& d) { d.TaskOrderSwapped(task1ID, task2ID); });
}

void EventDispatcher::ThreadSwitcher::CompletedTaskRestored(Uuid taskID, Uuid sessionID,
                                                            QString taskDetails) {
    // The details string is passed on whole; taking it apart waits for the GUI thread, which keeps
    // the time spent under NetMonitor's locks short.
    Post([=](EventDispatcher& d) { d.CompletedTaskRestored(taskID, sessionID, taskDetails); });
}

void EventDispatcher::ThreadSwitcher::AgentConnected(QString agentAddr) {
    Post([=](EventDispatcher& d) { d.AgentConnected(agentAddr); });
}

void EventDispatcher::ThreadSwitcher::AgentDisconnected(QString agentAddr) {
    Post([=](EventDispatcher& d) { d.AgentDisconnected(agentAddr); });
}

void EventDispatcher::ThreadSwitcher::AgentAssigned(QString agentAddr, Uuid sessionID) {
    Post([=](EventDispatcher& d) { d.AgentAssigned(agentAddr, sessionID); });
}

void EventDispatcher::ThreadSwitcher::AgentStatusChanged(QString agentAddr, bool enabled) {
    Post([=](EventDispatcher& d) { d.AgentStatusChanged(agentAddr, enabled); });
}

void EventDispatcher::ThreadSwitcher::AgentDetails(QString agentAddr, QString agentName,
                                                   QString agentType, Uuid assignedSession,
                                                   Uuid assignedTask) {
    Post([=](EventDispatcher& d) {
        d.AgentDetails(agentAddr, agentName, agentType, assignedSession, assignedTask);
    });
}

// --- dispatcher (GUI thread) -------------------------------------------------------------------

EventDispatcher::EventDispatcher(QObject* parent) : QObject(parent), m_threadSwitcher(this) {
    // The name is the qualified one that the Q_ARG(fhnr::Uuid, ...) calls below use. NetMonitor
    // registers the same pair, and registering twice does no harm.
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
    // Each batch holds both lists (no repaint, no button refresh); the lists that began it are
    // the ones that end it, also if the window swaps or destroys one meanwhile.
    m_batcher.SetBatchBrackets(
        [this] {
            m_batchLists[0] = m_activeList;
            m_batchLists[1] = m_finishedList;
            for (const QPointer<TaskListWidget>& list : m_batchLists)
                if (list) list->BeginBatch();
        },
        [this] {
            // A list destroyed during the batch reads as null through its QPointer and is skipped.
            // Clearing the entries means no list is remembered between batches.
            for (QPointer<TaskListWidget>& list : m_batchLists) {
                if (list) list->EndBatch();
                list = nullptr;
            }
        });
}

EventDispatcher::~EventDispatcher() {
    // Returns only when no call into the switcher is running on the network thread.
    if (m_monitor) {
        // Both setters take the mutex that NetMonitor holds while it calls a listener, so each
        // waits for a running call and lets no new one begin.
        m_monitor->SetTaskListener(nullptr);
        m_monitor->SetAgentListener(nullptr);
    }
    // Must come after the listeners are withdrawn. A network call that had already copied the
    // target could otherwise post after the queue was emptied, leaving an event that points to a
    // destroyed dispatcher.
    m_threadSwitcher.SetTarget(nullptr);
}

void EventDispatcher::SetMonitor(NetMonitor* monitor) {
    m_monitor = monitor;
    if (!monitor) return;
    monitor->SetTaskListener(&m_threadSwitcher);
    monitor->SetAgentListener(&m_threadSwitcher);
    // UniqueConnection keeps a repeated call with the same monitor from connecting twice. The
    // delivery stays automatic: direct when Disconnect emits on the GUI thread, queued when
    // ConnectionLost emits on the network thread.
    connect(monitor, &NetMonitor::ConnectionChanged, this, &EventDispatcher::OnConnectionChanged,
            Qt::UniqueConnection);
}

void EventDispatcher::OnConnectionChanged(Connection* connection) {
    // By the time null is signalled NetMonitor has emptied its records, so waiting events would
    // speak of tasks it no longer knows. A new connection keeps the queue: Connect signals only
    // after subscribing and sending its requests, so the first events of that connection may
    // already be waiting.
    if (!connection) m_batcher.DropPending();
}

void EventDispatcher::ApplyPendingEvents() {
    m_batcher.ApplyPending();
}

void EventDispatcher::SetActiveTaskList(TaskListWidget* list) {
    m_activeList = list;
}

void EventDispatcher::SetFinishedTaskList(TaskListWidget* list) {
    m_finishedList = list;
}

void EventDispatcher::SetMainWindowParts(QObject* window, ITaskListener* windowTasks) {
    m_mainWindow = window;
    // The listener is kept only together with a window, and the handlers test both pointers before
    // they call it.
    m_windowTasks = window ? windowTasks : nullptr;
}

// Reads one value from a string of "#Key@value" fields. With "#Status@Failed#ErrorCode@12" and key
// "ErrorCode", the split gives "#Status@Failed" and "12#", and the text before the next '#' is
// "12".
QString EventDispatcher::GetTaskDetail(const QString& details, const QString& key) {
    // The added '#' ends the last field, so its value is found the same way as the others.
    const QString text = details + QLatin1Char('#');
    // Including both marks makes the key match whole: "Agent" does not match inside "#AgentName@".
    // The first field needs its leading '#' too.
    const QString separator = QLatin1Char('#') + key + QLatin1Char('@');
    const QStringList parts = text.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    // One part means the key is absent, three or more mean it occurs repeatedly; both give an
    // empty string, as an empty value does below.
    if (parts.size() != 2) return QString();
    const QString& tail = parts[1];
    const qsizetype end = tail.indexOf(QLatin1Char('#'));
    if (end <= 0) return QString();
    // Unescaping comes after the cut, so a '#' it restores cannot end the value early.
    return NetworkServerMonitor::UnescapeDetailValue(tail.left(end));
}

// Invokes a window slot by name, directly (we are on the GUI thread already).
#define FARM_WINDOW(slot, ...)                                                                 \
    do {                                                                                       \
        if (m_mainWindow &&                                                                    \
            !QMetaObject::invokeMethod(m_mainWindow, slot, Qt::DirectConnection, __VA_ARGS__)) \
            qWarning().noquote() << "EventDispatcher: the main window has no slot" << slot;    \
    } while (0)

void EventDispatcher::TaskCreated(Uuid newTaskID, Uuid sessionID, QString description,
                                  QString destination, QString owner) {
    if (m_activeList)
        m_activeList->AddTask(newTaskID, sessionID, description, destination, owner,
                              TaskListWidget::Queuing, -1);
}

void EventDispatcher::TaskDestroyed(Uuid taskID) {
    // The task may have a row in either list, depending on whether MoveToFinished has run, so both
    // are asked. The window hears of it last, once the rows are gone.
    if (m_activeList) m_activeList->RemoveTask(taskID);
    if (m_finishedList) m_finishedList->RemoveTask(taskID);
    if (m_mainWindow && m_windowTasks) m_windowTasks->TaskDestroyed(taskID);
}

void EventDispatcher::TaskQueuing(Uuid taskID) {
    if (m_activeList) m_activeList->SetTaskStatus(taskID, TaskListWidget::Queuing);
}

void EventDispatcher::TaskStopped(Uuid taskID) {
    if (m_activeList) m_activeList->SetTaskStatus(taskID, TaskListWidget::Stopped);
}

void EventDispatcher::TaskCancelled(Uuid taskID) {
    // Both flags are false, so the finished row gets neither an agent and render time nor an
    // error.
    MoveToFinished(taskID, TaskListWidget::Cancelled, false, 0, false, 0, QString());
}

void EventDispatcher::TaskAssigned(Uuid taskID, QString agent, QString startTime) {
    if (m_mainWindow && m_windowTasks) m_windowTasks->TaskAssigned(taskID, agent, startTime);
    if (m_activeList) m_activeList->SetTaskAgent(taskID, agent);
    // The agent has already been written to the row at this point, so a task taken back also shows
    // whatever agent the server sent with it.
    if (startTime.isEmpty()) {
        TaskQueuing(taskID);  // the server took the task back from its agent
        return;
    }
    // No NetMonitor handler sends TaskStarting, so the Starting status comes from this call. It is
    // set even if the start time then turns out to be unreadable.
    TaskStarting(taskID);
    if (m_activeList) m_activeList->SetTaskStartTime(taskID, ParseStartTime(startTime));
}

void EventDispatcher::TaskStarting(Uuid taskID) {
    if (m_activeList) m_activeList->SetTaskStatus(taskID, TaskListWidget::Starting);
}

void EventDispatcher::TaskActive(Uuid taskID) {
    if (m_activeList) m_activeList->SetTaskStatus(taskID, TaskListWidget::Rendering);
}

void EventDispatcher::TaskComplete(Uuid taskID, unsigned int renderTime) {
    // Told before the move, while the active row can still be looked up.
    if (m_mainWindow && m_windowTasks) m_windowTasks->TaskComplete(taskID, renderTime);
    MoveToFinished(taskID, TaskListWidget::Finished, true, renderTime, false, 0, QString());
}

void EventDispatcher::TaskFailed(Uuid taskID, unsigned int errorCode, QString errorMessage) {
    // The window writes the failure to its History log while the task is still known.
    if (m_mainWindow && m_windowTasks) m_windowTasks->TaskFailed(taskID, errorCode, errorMessage);
    MoveToFinished(taskID, TaskListWidget::Failed, false, 0, true, errorCode, errorMessage);
}

void EventDispatcher::TaskProgressUpdate(Uuid taskID, int progress) {
    if (m_activeList) m_activeList->SetTaskProgress(taskID, progress);
}

void EventDispatcher::TaskWarning(Uuid taskID, int warningLevel) {
    if (m_activeList) m_activeList->SetTaskWarning(taskID, warningLevel);
}

void EventDispatcher::TaskResultReceived(Uuid, unsigned int, QString) {}

void EventDispatcher::TaskOrderSwapped(Uuid task1ID, Uuid task2ID) {
    if (m_activeList) m_activeList->SwapTaskRows(task1ID, task2ID);
}

void EventDispatcher::CompletedTaskRestored(Uuid taskID, Uuid sessionID, QString taskDetails) {
    // Description and destination are read first because together they can mark the end of the
    // list instead of a task.
    const QString description = GetTaskDetail(taskDetails, QStringLiteral("Description"));
    const QString destination = GetTaskDetail(taskDetails, QStringLiteral("Destination"));
    // Tested before the finished list is looked at, so the window gets its refresh even when no
    // list is set. The slot takes no arguments; the empty QGenericArgument only fills the macro's
    // variable part.
    if (description == QLatin1String("NullTerminator") &&
        destination == QLatin1String("RefreshingTasks")) {
        // End of the server's finished-task list.
        if (m_mainWindow) FARM_WINDOW("RefreshFinished", QGenericArgument());
        return;
    }
    // A task already shown keeps its row, for instance one that finished during this connection
    // and comes again in the server's list.
    if (!m_finishedList || m_finishedList->FindTask(taskID) >= 0) return;
    const QString status = GetTaskDetail(taskDetails, QStringLiteral("Status"));
    int displayStatus;
    // The status is settled before a row is added, so an entry with an unknown or missing status
    // leaves no trace in the list.
    if (status == QLatin1String("Completed"))
        displayStatus = TaskListWidget::Finished;
    else if (status == QLatin1String("Failed"))
        displayStatus = TaskListWidget::Failed;
    else if (status == QLatin1String("Cancelled"))
        displayStatus = TaskListWidget::Cancelled;
    else
        return;
    // NetMonitor appends the User field only when it knows the session; otherwise, unless the
    // server sent one, the owner stays empty.
    const QString owner = GetTaskDetail(taskDetails, QStringLiteral("User"));
    m_finishedList->AddTask(taskID, sessionID, description, destination, owner, displayStatus, -1);
    const QString agent = GetTaskDetail(taskDetails, QStringLiteral("Agent"));
    if (!agent.isEmpty()) m_finishedList->SetTaskAgent(taskID, agent);
    if (displayStatus == TaskListWidget::Finished) {
        m_finishedList->SetTaskRenderTime(
            taskID, ReadDecimal(GetTaskDetail(taskDetails, QStringLiteral("RenderTime"))));
    } else if (displayStatus == TaskListWidget::Failed) {
        m_finishedList->SetTaskError(
            taskID, ReadDecimal(GetTaskDetail(taskDetails, QStringLiteral("ErrorCode"))),
            GetTaskDetail(taskDetails, QStringLiteral("ErrorMessage")));
    }
}

// Rebuilds an active row in the finished list from what the active list holds, since the event
// brings only the ID and the result. The flags, not the values, decide what is written: a render
// time of 0 or an error code of 0 is still recorded.
void EventDispatcher::MoveToFinished(const Uuid& taskID, int displayStatus, bool completed,
                                     unsigned int renderTime, bool failed, unsigned int errorCode,
                                     const QString& errorMessage) {
    // Without an active list there is nothing to copy from, so the finished list is left unchanged
    // too.
    if (!m_activeList) return;
    // Read before the status change: an excluded status removes the active row.
    const Uuid sessionID = m_activeList->GetTaskSessionID(taskID);
    const QString description = m_activeList->GetTaskDescription(taskID);
    const QString destination = m_activeList->GetTaskDestination(taskID);
    const QString owner = m_activeList->GetTaskOwner(taskID);
    const QString agent = completed ? m_activeList->GetTaskAgent(taskID) : QString();
    // An empty description is taken to mean that the list has no such task, and neither list is
    // changed.
    if (description.isEmpty()) return;
    m_activeList->SetTaskStatus(taskID, displayStatus);
    // The active row has its new status by now, even when there is no finished list to receive the
    // task.
    if (!m_finishedList) return;
    m_finishedList->AddTask(taskID, sessionID, description, destination, owner, displayStatus, -1);
    if (completed) {
        m_finishedList->SetTaskAgent(taskID, agent);
        m_finishedList->SetTaskRenderTime(taskID, renderTime);
    }
    if (failed) m_finishedList->SetTaskError(taskID, errorCode, errorMessage);
}

void EventDispatcher::AgentConnected(QString agentAddr) {
    // The slot is found by name and argument types at run time, so renaming it in the window
    // breaks no build and shows only as the macro's warning. With no window set the event is
    // dropped silently.
    FARM_WINDOW("addAgent", Q_ARG(QString, agentAddr));
}

void EventDispatcher::AgentDisconnected(QString agentAddr) {
    FARM_WINDOW("removeAgent", Q_ARG(QString, agentAddr));
}

void EventDispatcher::AgentAssigned(QString agentAddr, Uuid sessionID) {
    // The session can be a default Uuid: NetMonitor passes one when the event has no Session
    // property.
    FARM_WINDOW("assignAgent", Q_ARG(QString, agentAddr), Q_ARG(fhnr::Uuid, sessionID));
}

void EventDispatcher::AgentStatusChanged(QString agentAddr, bool enabled) {
    // A status event without an Enabled property never gets here, while an agent's details without
    // one are reported as enabled.
    FARM_WINDOW("agentEnabled", Q_ARG(QString, agentAddr), Q_ARG(bool, enabled));
}

void EventDispatcher::AgentDetails(QString agentAddr, QString agentName, QString agentType,
                                   Uuid assignedSession, Uuid assignedTask) {
    // NetMonitor follows each details event with an AgentAssigned and an AgentStatusChanged for
    // the same agent, so the slot need not derive those itself.
    FARM_WINDOW("setAgentDetails", Q_ARG(QString, agentAddr), Q_ARG(QString, agentName),
                Q_ARG(QString, agentType), Q_ARG(fhnr::Uuid, assignedSession),
                Q_ARG(fhnr::Uuid, assignedTask));
}

#undef FARM_WINDOW

}  // namespace fhnr
