/*
 * Forwards the agent's task events to the AgentHandler. Each forwarding method packs its arguments
 * into a lambda that calls the handler's slot of the same name, and Post queues that lambda in the
 * handler's batcher.
 */
#include "NodeAgentApp/AgentTaskListener.h"

#include <QMetaType>

#include "NodeAgentApp/AgentHandler.h"

// Qt needs the registered type to copy a fhnr::Uuid into a queued signal or invocation; the
// lambdas queued by Post do not depend on it.
void RegisterUuidMetaType() {
    qRegisterMetaType<fhnr::Uuid>("fhnr::Uuid");
}

AgentTaskListener::AgentTaskListener(AgentHandler* handler) : m_handler(handler) {}

void AgentTaskListener::Post(std::function<void(AgentHandler&)> slot) {
    if (!m_handler) return;
    // The local copy keeps "this" out of the lambda: a queued call needs the handler alive when it
    // runs, but not the listener.
    AgentHandler* handler = m_handler;
    handler->Events()->Post([handler, slot = std::move(slot)] { slot(*handler); });
}

void AgentTaskListener::TaskCreated(fhnr::Uuid newTaskID, fhnr::Uuid sessionID, QString description,
                                    QString destination, QString owner) {
    // Captured by value because the parameters are gone by the time the slot runs.
    Post([=](AgentHandler& h) {
        h.TaskCreated(newTaskID, sessionID, description, destination, owner);
    });
}

// The handler has slots with these three names, but they are not reached from here.
void AgentTaskListener::TaskQueuing(fhnr::Uuid) {}
void AgentTaskListener::TaskStopped(fhnr::Uuid) {}
void AgentTaskListener::TaskResultReceived(fhnr::Uuid, QString) {}

void AgentTaskListener::TaskCancelled(fhnr::Uuid taskID) {
    Post([=](AgentHandler& h) { h.TaskCancelled(taskID); });
}

void AgentTaskListener::TaskActive(fhnr::Uuid taskID) {
    Post([=](AgentHandler& h) { h.TaskActive(taskID); });
}

void AgentTaskListener::TaskComplete(fhnr::Uuid taskID) {
    Post([=](AgentHandler& h) { h.TaskComplete(taskID); });
}

void AgentTaskListener::TaskFailed(fhnr::Uuid taskID, unsigned int errorCode, QString errorMessage) {
    Post([=](AgentHandler& h) { h.TaskFailed(taskID, errorCode, errorMessage); });
}

void AgentTaskListener::TaskProgressUpdate(fhnr::Uuid taskID, int progress) {
    Post([=](AgentHandler& h) { h.TaskProgressUpdate(taskID, progress); });
}

void AgentTaskListener::TaskWarning(fhnr::Uuid taskID, int warningLevel) {
    Post([=](AgentHandler& h) { h.TaskWarning(taskID, warningLevel); });
}

void AgentTaskListener::WorkerStartFailed(unsigned int errorCode, QString reason, int retryMs) {
    Post([=](AgentHandler& h) { h.WorkerStartFailed(errorCode, reason, retryMs); });
}

void AgentTaskListener::WorkerStartRecovered() {
    Post([](AgentHandler& h) { h.WorkerStartRecovered(); });
}
