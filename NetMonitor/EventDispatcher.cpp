// fhnr::EventDispatcher: the GUI-thread end of the console's event path.
//
// The switcher's overrides run on the network thread with NetMonitor's locks held; they only
// post (QMetaObject::invokeMethod by slot name, Qt::AutoConnection, which queues because the
// target lives on another thread). Everything else here runs on the GUI thread.
#include "NetMonitor/EventDispatcher.h"

#include <QDateTime>
#include <QDebug>
#include <QMetaObject>

#include "NetMonitor/NetMonitor.h"
#include "NetMonitor/NetworkServerMonitor.h"
#include "NetWidgets/TaskListWidget.h"

namespace fhnr {

namespace {

const QString kStartTimeFormat = QStringLiteral("dd/MM/yy hh:mm:ss");

// "yy" reads as 19yy; the server writes years of this century.
QDateTime ParseStartTime(const QString& text) {
    QDateTime time = QDateTime::fromString(text, kStartTimeFormat);
    if (time.isValid() && time.date().year() < 2000) time = time.addYears(100);
    return time;
}

unsigned int ReadDecimal(const QString& text) {
    bool ok = false;
    const unsigned int value = text.toUInt(&ok, 10);
    return ok ? value : 0;
}

}  // namespace

// --- thread switcher (network thread) --------------------------------------------------------

#define FARM_POST(...)                                                  \
    do {                                                                \
        if (m_target) QMetaObject::invokeMethod(m_target, __VA_ARGS__); \
    } while (0)

void EventDispatcher::ThreadSwitcher::TaskCreated(Uuid newTaskID, Uuid sessionID,
                                                  QString description, QString destination,
                                                  QString owner) {
    FARM_POST("TaskCreated", Qt::AutoConnection, Q_ARG(fhnr::Uuid, newTaskID),
              Q_ARG(fhnr::Uuid, sessionID), Q_ARG(QString, description),
              Q_ARG(QString, destination), Q_ARG(QString, owner));
}

void EventDispatcher::ThreadSwitcher::TaskDestroyed(Uuid taskID) {
    FARM_POST("TaskDestroyed", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void EventDispatcher::ThreadSwitcher::TaskQueuing(Uuid taskID) {
    FARM_POST("TaskQueuing", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void EventDispatcher::ThreadSwitcher::TaskStopped(Uuid taskID) {
    FARM_POST("TaskStopped", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void EventDispatcher::ThreadSwitcher::TaskCancelled(Uuid taskID) {
    FARM_POST("TaskCancelled", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void EventDispatcher::ThreadSwitcher::TaskAssigned(Uuid taskID, QString agent, QString startTime) {
    FARM_POST("TaskAssigned", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID), Q_ARG(QString, agent),
              Q_ARG(QString, startTime));
}

void EventDispatcher::ThreadSwitcher::TaskStarting(Uuid taskID) {
    FARM_POST("TaskStarting", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void EventDispatcher::ThreadSwitcher::TaskActive(Uuid taskID) {
    FARM_POST("TaskActive", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void EventDispatcher::ThreadSwitcher::TaskComplete(Uuid taskID, unsigned int renderTime) {
    FARM_POST("TaskComplete", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
              Q_ARG(unsigned int, renderTime));
}

void EventDispatcher::ThreadSwitcher::TaskFailed(Uuid taskID, unsigned int errorCode,
                                                 QString errorMessage) {
    FARM_POST("TaskFailed", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
              Q_ARG(unsigned int, errorCode), Q_ARG(QString, errorMessage));
}

void EventDispatcher::ThreadSwitcher::TaskProgressUpdate(Uuid taskID, int progress) {
    FARM_POST("TaskProgressUpdate", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
              Q_ARG(int, progress));
}

void EventDispatcher::ThreadSwitcher::TaskWarning(Uuid taskID, int warningLevel) {
    FARM_POST("TaskWarning", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
              Q_ARG(int, warningLevel));
}

void EventDispatcher::ThreadSwitcher::TaskResultReceived(Uuid, unsigned int, QString) {
    // Never posted: result files are the collectors' business, not the window's.
}

void EventDispatcher::ThreadSwitcher::TaskOrderSwapped(Uuid task1ID, Uuid task2ID) {
    FARM_POST("TaskOrderSwapped", Qt::AutoConnection, Q_ARG(fhnr::Uuid, task1ID),
              Q_ARG(fhnr::Uuid, task2ID));
}

void EventDispatcher::ThreadSwitcher::CompletedTaskRestored(Uuid taskID, Uuid sessionID,
                                                            QString taskDetails) {
    FARM_POST("CompletedTaskRestored", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
              Q_ARG(fhnr::Uuid, sessionID), Q_ARG(QString, taskDetails));
}

void EventDispatcher::ThreadSwitcher::AgentConnected(QString agentAddr) {
    FARM_POST("AgentConnected", Qt::AutoConnection, Q_ARG(QString, agentAddr));
}

void EventDispatcher::ThreadSwitcher::AgentDisconnected(QString agentAddr) {
    FARM_POST("AgentDisconnected", Qt::AutoConnection, Q_ARG(QString, agentAddr));
}

void EventDispatcher::ThreadSwitcher::AgentAssigned(QString agentAddr, Uuid sessionID) {
    FARM_POST("AgentAssigned", Qt::AutoConnection, Q_ARG(QString, agentAddr),
              Q_ARG(fhnr::Uuid, sessionID));
}

void EventDispatcher::ThreadSwitcher::AgentStatusChanged(QString agentAddr, bool enabled) {
    FARM_POST("AgentStatusChanged", Qt::AutoConnection, Q_ARG(QString, agentAddr),
              Q_ARG(bool, enabled));
}

void EventDispatcher::ThreadSwitcher::AgentDetails(QString agentAddr, QString agentName,
                                                   QString agentType, Uuid assignedSession,
                                                   Uuid assignedTask) {
    FARM_POST("AgentDetails", Qt::AutoConnection, Q_ARG(QString, agentAddr),
              Q_ARG(QString, agentName), Q_ARG(QString, agentType),
              Q_ARG(fhnr::Uuid, assignedSession), Q_ARG(fhnr::Uuid, assignedTask));
}

#undef FARM_POST

// --- dispatcher (GUI thread) -------------------------------------------------------------------

EventDispatcher::EventDispatcher(QObject* parent) : QObject(parent), m_threadSwitcher(this) {
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
}

EventDispatcher::~EventDispatcher() {
    // Returns only when no call into the switcher is running on the network thread.
    if (m_monitor) {
        m_monitor->SetTaskListener(nullptr);
        m_monitor->SetAgentListener(nullptr);
    }
    m_threadSwitcher.SetTarget(nullptr);
}

void EventDispatcher::SetMonitor(NetMonitor* monitor) {
    m_monitor = monitor;
    if (!monitor) return;
    monitor->SetTaskListener(&m_threadSwitcher);
    monitor->SetAgentListener(&m_threadSwitcher);
}

void EventDispatcher::SetActiveTaskList(TaskListWidget* list) {
    m_activeList = list;
}

void EventDispatcher::SetFinishedTaskList(TaskListWidget* list) {
    m_finishedList = list;
}

void EventDispatcher::SetMainWindowParts(QObject* window, ITaskListener* windowTasks) {
    m_mainWindow = window;
    m_windowTasks = window ? windowTasks : nullptr;
}

QString EventDispatcher::GetTaskDetail(const QString& details, const QString& key) {
    const QString text = details + QLatin1Char('#');
    const QString separator = QLatin1Char('#') + key + QLatin1Char('@');
    const QStringList parts = text.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() != 2) return QString();
    const QString& tail = parts[1];
    const qsizetype end = tail.indexOf(QLatin1Char('#'));
    if (end <= 0) return QString();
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
    MoveToFinished(taskID, TaskListWidget::Cancelled, false, 0, false, 0, QString());
}

void EventDispatcher::TaskAssigned(Uuid taskID, QString agent, QString startTime) {
    if (m_mainWindow && m_windowTasks) m_windowTasks->TaskAssigned(taskID, agent, startTime);
    if (m_activeList) m_activeList->SetTaskAgent(taskID, agent);
    if (startTime.isEmpty()) {
        TaskQueuing(taskID);  // the server took the task back from its agent
        return;
    }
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
    const QString description = GetTaskDetail(taskDetails, QStringLiteral("Description"));
    const QString destination = GetTaskDetail(taskDetails, QStringLiteral("Destination"));
    if (description == QLatin1String("NullTerminator") &&
        destination == QLatin1String("RefreshingTasks")) {
        // End of the server's finished-task list.
        if (m_mainWindow) FARM_WINDOW("RefreshFinished", QGenericArgument());
        return;
    }
    if (!m_finishedList || m_finishedList->FindTask(taskID) >= 0) return;
    const QString status = GetTaskDetail(taskDetails, QStringLiteral("Status"));
    int displayStatus;
    if (status == QLatin1String("Completed"))
        displayStatus = TaskListWidget::Finished;
    else if (status == QLatin1String("Failed"))
        displayStatus = TaskListWidget::Failed;
    else if (status == QLatin1String("Cancelled"))
        displayStatus = TaskListWidget::Cancelled;
    else
        return;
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

void EventDispatcher::MoveToFinished(const Uuid& taskID, int displayStatus, bool completed,
                                     unsigned int renderTime, bool failed, unsigned int errorCode,
                                     const QString& errorMessage) {
    if (!m_activeList) return;
    // Read before the status change: an excluded status removes the active row.
    const Uuid sessionID = m_activeList->GetTaskSessionID(taskID);
    const QString description = m_activeList->GetTaskDescription(taskID);
    const QString destination = m_activeList->GetTaskDestination(taskID);
    const QString owner = m_activeList->GetTaskOwner(taskID);
    const QString agent = completed ? m_activeList->GetTaskAgent(taskID) : QString();
    if (description.isEmpty()) return;
    m_activeList->SetTaskStatus(taskID, displayStatus);
    if (!m_finishedList) return;
    m_finishedList->AddTask(taskID, sessionID, description, destination, owner, displayStatus, -1);
    if (completed) {
        m_finishedList->SetTaskAgent(taskID, agent);
        m_finishedList->SetTaskRenderTime(taskID, renderTime);
    }
    if (failed) m_finishedList->SetTaskError(taskID, errorCode, errorMessage);
}

void EventDispatcher::AgentConnected(QString agentAddr) {
    FARM_WINDOW("addAgent", Q_ARG(QString, agentAddr));
}

void EventDispatcher::AgentDisconnected(QString agentAddr) {
    FARM_WINDOW("removeAgent", Q_ARG(QString, agentAddr));
}

void EventDispatcher::AgentAssigned(QString agentAddr, Uuid sessionID) {
    FARM_WINDOW("assignAgent", Q_ARG(QString, agentAddr), Q_ARG(fhnr::Uuid, sessionID));
}

void EventDispatcher::AgentStatusChanged(QString agentAddr, bool enabled) {
    FARM_WINDOW("agentEnabled", Q_ARG(QString, agentAddr), Q_ARG(bool, enabled));
}

void EventDispatcher::AgentDetails(QString agentAddr, QString agentName, QString agentType,
                                   Uuid assignedSession, Uuid assignedTask) {
    FARM_WINDOW("setAgentDetails", Q_ARG(QString, agentAddr), Q_ARG(QString, agentName),
                Q_ARG(QString, agentType), Q_ARG(fhnr::Uuid, assignedSession),
                Q_ARG(fhnr::Uuid, assignedTask));
}

#undef FARM_WINDOW

}  // namespace fhnr
