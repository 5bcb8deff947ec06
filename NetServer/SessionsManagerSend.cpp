// Session store: sending the replies built in SessionsManagerReplies.cpp. They go after the
// server lock is released, straight to the asking connection (never through the monitor
// broadcast).
#include "NetServer/ClientService.h"
#include "NetServer/SessionsManager.h"

void SessionsManager::Send(ClientService* connection, const std::vector<Reply>& replies) {
    if (!connection) return;
    for (const Reply& reply : replies) {
        if (reply.isTaskDetails)
            connection->send_task_details(reply.details);
        else
            connection->send_packet(reply.packet);
    }
}

void SessionsManager::SendSessionList(ClientService* connection) {
    Send(connection, SessionListReplies());
}

void SessionsManager::SendSessionDetails(ClientService* connection, const fhnr::Uuid& sessionID) {
    Send(connection, SessionDetailsReplies(sessionID));
}

void SessionsManager::SendSessionTasks(const fhnr::Uuid& sessionID, ClientService* connection) {
    Send(connection, SessionTasksReplies(sessionID));
}

void SessionsManager::SendSessionResults(const fhnr::Uuid& sessionID, ClientService* connection) {
    Send(connection, SessionResultsReplies(sessionID));
}
