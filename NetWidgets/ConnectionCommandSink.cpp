/*
 * Forwards task commands to the server through m_connection. Cancel and destroy requests belong to
 * a session: each one looks the session up by id, owns the returned object for the length of the
 * call, and does nothing when the lookup gives null. Pausing and swapping need no session and go
 * straight to the connection.
 */
#include <memory>

#include "NetWidgets/TaskCommandSink.h"
#include "fhnr/Connection.h"
#include "fhnr/ServerSession.h"

namespace fhnr {

bool ConnectionCommandSink::HasSession(const Uuid& sessionID) {
    std::unique_ptr<ServerSession> session(m_connection->GetSession(sessionID));
    return session != nullptr;
}

void ConnectionCommandSink::CancelTask(const Uuid& sessionID, const Uuid& taskID) {
    // The unique_ptr lives as long as the if statement, so the session object is released right
    // after the request.
    if (std::unique_ptr<ServerSession> session{m_connection->GetSession(sessionID)})
        session->CancelTask(taskID);
}

void ConnectionCommandSink::CancelTasks(const Uuid& sessionID, const std::vector<Uuid>& taskIDs) {
    if (std::unique_ptr<ServerSession> session{m_connection->GetSession(sessionID)})
        session->CancelTasks(taskIDs);
}

void ConnectionCommandSink::DestroyTask(const Uuid& sessionID, const Uuid& taskID) {
    if (std::unique_ptr<ServerSession> session{m_connection->GetSession(sessionID)})
        session->DestroyTask(taskID);
}

void ConnectionCommandSink::DestroyTasks(const Uuid& sessionID, const std::vector<Uuid>& taskIDs) {
    if (std::unique_ptr<ServerSession> session{m_connection->GetSession(sessionID)})
        session->DestroyTasks(taskIDs);
}

void ConnectionCommandSink::PauseTask(const Uuid& taskID, bool pause) {
    m_connection->PauseTask(taskID, pause);
}

void ConnectionCommandSink::SwapTasks(const Uuid& taskID, const Uuid& otherTaskID) {
    m_connection->SwapTasks(taskID, otherTaskID);
}

}  // namespace fhnr
