/*
 * Turns agent and task events into task list, tray and log updates, and passes the window's stop
 * and server commands on to the agent thread. The window is optional: without it the display steps
 * are skipped, while the log lines are still printed. m_taskList is taken from the window, so a
 * non-null list also proves that m_window is set, and several handlers rely on this.
 */
#include "NodeAgentApp/AgentHandler.h"

#include <QDebug>
#include <QStringList>

#include "NetWidgets/AgentWindow.h"
#include "NetWidgets/TaskListWidget.h"
#include "NodeAgent/AgentLog.h"
#include "NodeAgentApp/AgentTaskListener.h"
#include "NodeAgentApp/AgentThread.h"

namespace {
// Handed to the window as plain ints, so the numbers must agree with those its SetTrayState
// expects.
enum TrayState { TrayOn = 1, TrayWorking = 2, TrayProblem = 3 };
}

AgentHandler::AgentHandler(AgentThread* thread, fhnr::AgentWindow* window)
    : m_thread(thread), m_window(window), m_taskList(window ? window->TaskList() : nullptr) {
    RegisterUuidMetaType();
    if (m_window)
        m_events.SetBatchBrackets([window] { window->BeginBatch(); },
                                  [window] { window->EndBatch(); });
}

AgentHandler::~AgentHandler() = default;

void AgentHandler::SetTrayState(int state) {
    if (m_window) m_window->SetTrayState(state);
}

void AgentHandler::StopAgent() {
    m_thread->StopAgent();
}

void AgentHandler::StartAgent() {
    m_thread->Start();
}

void AgentHandler::WorkerStartFailed(uint errorCode, QString reason, int retryMs) {
    Q_UNUSED(errorCode);
    Q_UNUSED(reason);  // the agent has logged it, with the pause
    // Rounded up, so a short pause is not shown as 0 s: 1 ms gives 1, 1500 ms gives 2 and 2000 ms
    // stays 2.
    const QString seconds = QString::number((retryMs + 999) / 1000);
    if (m_window) m_window->SetWorkerState(tr("Worker cannot start - next try in %1 s").arg(seconds));
}

void AgentHandler::WorkerStartRecovered() {
    // The empty text removes the message set by WorkerStartFailed.
    if (m_window) m_window->SetWorkerState(QString());
    AgentLog::Instance()->PrintText(tr("The worker started again"));
}

void AgentHandler::UpdateServer(QString server) {
    // Choosing the current server again does not break a live connection, but it does start an
    // agent that is stopped.
    if (m_thread->isRunning() && server == m_thread->GetServerString()) return;
    const QStringList parts = server.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    // Exactly one colon is accepted, so a bare host name or an IPv6 address is refused and the
    // present connection stays as it was.
    if (parts.size() != 2) {
        qWarning().noquote() << "Server " + server + " is not host:port; ignored";
        return;
    }
    qDebug().noquote() << "Updating server connection to: " + server;
    if (m_thread->isRunning()) {
        m_thread->StopAgent();
        // StopAgent alone does not wait for the end. The old run must be over before the server is
        // changed and the thread started again; the caller blocks until then.
        m_thread->wait();
    }
    bool isNumber = false;
    const ushort port = parts.at(1).toUShort(&isNumber);
    // Text that is no number, or one above 65535, is passed on as port 0.
    m_thread->SetServer(parts.at(0), isNumber ? port : 0);
    StartAgent();
}

void AgentHandler::TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                               QString destination, QString owner) {
    if (m_taskList) {
        m_taskList->AddTask(newTaskID, sessionID, description, destination, owner,
                            fhnr::TaskListWidget::Starting, 0);
        SetTrayState(TrayWorking);
    }
    const QString label = owner + QLatin1Char('/') + description;
    // Stored even without a window, and before any later event of this task needs a name for its
    // log line.
    m_labels.insert(newTaskID, label);
    AgentLog::Instance()->PrintText(tr("Task '%1' is created").arg(label));
}

void AgentHandler::TaskQueuing(fhnr::Uuid) {}

void AgentHandler::TaskStopped(fhnr::Uuid taskID) {
    AgentLog::Instance()->PrintText(tr("Task '%1' is stopped.").arg(Label(taskID)));
    // Only the tray goes back to idle; the task's entry in the list keeps its last status.
    SetTrayState(TrayOn);
}

void AgentHandler::TaskCancelled(fhnr::Uuid taskID) {
    if (m_taskList) {
        m_taskList->SetTaskStatus(taskID, fhnr::TaskListWidget::Cancelled);
        SetTrayState(TrayOn);
    }
    // A null ID still resets the tray but names no task, so nothing is logged.
    if (!taskID.isNull())
        AgentLog::Instance()->PrintText(tr("Task %1 is cancelled.").arg(Label(taskID)));
}

void AgentHandler::TaskActive(fhnr::Uuid taskID) {
    if (m_taskList) m_taskList->SetTaskStatus(taskID, fhnr::TaskListWidget::Rendering);
    AgentLog::Instance()->PrintText(tr("Agent is working on task '%1'.").arg(Label(taskID)));
}

void AgentHandler::TaskComplete(fhnr::Uuid taskID) {
    if (m_taskList) {
        m_taskList->SetTaskStatus(taskID, fhnr::TaskListWidget::Finished);
        SetTrayState(TrayOn);
        // Needs no check of m_window, since the list exists only with a window.
        m_window->ShowTaskInTray(taskID);
    }
    AgentLog::Instance()->PrintText(tr("Task %1 is completed.").arg(Label(taskID)));
}

void AgentHandler::TaskFailed(fhnr::Uuid taskID, uint errorCode, QString errorMessage) {
    if (m_taskList) {
        m_taskList->SetTaskStatus(taskID, fhnr::TaskListWidget::Failed);
        SetTrayState(TrayProblem);
    }
    // One substitution pass, so a '%' in a task name or message stays as it is.
    const QString code = QStringLiteral("%1").arg(errorCode, 8, 16, QLatin1Char('0'));
    AgentLog::Instance()->PrintText(
        tr("Task '%1' failed - 0x%2 : '%3'").arg(Label(taskID), code, errorMessage));
}

void AgentHandler::TaskProgressUpdate(fhnr::Uuid taskID, int progress) {
    // Progress goes only to the display, never to the log, so there is nothing to do without a
    // list.
    if (!m_taskList) return;
    m_taskList->SetTaskProgress(taskID, progress);
    m_window->ShowTaskInTray(taskID);
}

void AgentHandler::TaskWarning(fhnr::Uuid taskID, int warningLevel) {
    if (m_taskList) m_taskList->SetTaskWarning(taskID, warningLevel);
}

void AgentHandler::TaskResultReceived(fhnr::Uuid taskID, QString) {
    AgentLog::Instance()->PrintText(tr("Result for task %1 is received.").arg(Label(taskID)));
}
