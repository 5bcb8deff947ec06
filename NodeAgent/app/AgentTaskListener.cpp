#include "NodeAgentApp/AgentTaskListener.h"

#include <QMetaObject>
#include <QMetaType>

void RegisterUuidMetaType() {
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
}

AgentTaskListener::AgentTaskListener(QObject* handler) : m_handler(handler) {
    RegisterUuidMetaType();
}

void AgentTaskListener::TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                                    QString destination, QString owner) {
    if (!m_handler) return;
    QMetaObject::invokeMethod(m_handler, "TaskCreated", Qt::AutoConnection, Q_ARG(fhnr::Uuid, newTaskID),
                              Q_ARG(fhnr::Uuid, sessionID), Q_ARG(QString, description),
                              Q_ARG(QString, destination), Q_ARG(QString, owner));
}

void AgentTaskListener::TaskQueuing(fhnr::Uuid) {}
void AgentTaskListener::TaskStopped(fhnr::Uuid) {}
void AgentTaskListener::TaskResultReceived(fhnr::Uuid, QString) {}

void AgentTaskListener::TaskCancelled(fhnr::Uuid taskID) {
    if (m_handler) QMetaObject::invokeMethod(m_handler, "TaskCancelled", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void AgentTaskListener::TaskActive(fhnr::Uuid taskID) {
    if (m_handler) QMetaObject::invokeMethod(m_handler, "TaskActive", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void AgentTaskListener::TaskComplete(fhnr::Uuid taskID) {
    if (m_handler) QMetaObject::invokeMethod(m_handler, "TaskComplete", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID));
}

void AgentTaskListener::TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) {
    if (!m_handler) return;
    QMetaObject::invokeMethod(m_handler, "TaskFailed", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
                              Q_ARG(uint, errorCode), Q_ARG(QString, errorMessage));
}

void AgentTaskListener::TaskProgressUpdate(fhnr::Uuid taskID, int progress) {
    if (!m_handler) return;
    QMetaObject::invokeMethod(m_handler, "TaskProgressUpdate", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
                              Q_ARG(int, progress));
}

void AgentTaskListener::TaskWarning(fhnr::Uuid taskID, int warningLevel) {
    if (!m_handler) return;
    QMetaObject::invokeMethod(m_handler, "TaskWarning", Qt::AutoConnection, Q_ARG(fhnr::Uuid, taskID),
                              Q_ARG(int, warningLevel));
}

void AgentTaskListener::WorkerStartFailed(unsigned int errorCode, QString reason, int retryMs) {
    if (m_handler)
        QMetaObject::invokeMethod(m_handler, "WorkerStartFailed", Qt::AutoConnection, Q_ARG(uint, errorCode),
                                  Q_ARG(QString, reason), Q_ARG(int, retryMs));
}

void AgentTaskListener::WorkerStartRecovered() {
    if (m_handler) QMetaObject::invokeMethod(m_handler, "WorkerStartRecovered", Qt::AutoConnection);
}
