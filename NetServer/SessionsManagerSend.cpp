// Session store: sending the replies built in SessionsManagerReplies.cpp. They go after the
// server lock is released, straight to the asking connection (never through the monitor
// broadcast), as a reply the connection encodes and sends a piece at a time as it drains.
#include "NetServer/ClientService.h"
#include "NetServer/SessionsManager.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

// The replies as a source the connection sends a piece at a time as its socket drains.
class RepliesSource : public ReplySource {
public:
    explicit RepliesSource(std::vector<SessionsManager::Reply> replies)
        : m_replies(std::move(replies)) {}

    Piece NextPiece(std::size_t maxBytes, QByteArray* out) override {
        if (m_next >= m_replies.size()) return Piece::Finished;
        while (m_next < m_replies.size() && static_cast<std::size_t>(out->size()) < maxBytes) {
            const SessionsManager::Reply& reply = m_replies[m_next];
            if (reply.isTaskDetails) {
                out->append(ClientService::TaskDetailsPacket(reply.details).ToBytes());
            } else {
                out->append(reply.packet.ToBytes());
            }
            m_replies[m_next] = SessionsManager::Reply();
            ++m_next;
        }
        return Piece::Ready;
    }

private:
    std::vector<SessionsManager::Reply> m_replies;
    std::size_t m_next = 0;
};

}  // namespace

void SessionsManager::Send(ClientService* connection, const std::vector<Reply>& replies) {
    if (!connection || replies.empty()) return;
    connection->SendReply(std::make_shared<RepliesSource>(replies));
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
