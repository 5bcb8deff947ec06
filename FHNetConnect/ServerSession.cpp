/*
 * Turns calls on one session into commands on a shared connection, each carrying the session's ID.
 * The object keeps no state of the session itself: monitors are held by the link, and tasks are
 * handed out as ServerTask objects that share the link. A true result tells that the link accepted
 * the command, not that the peer carried it out.
 */
#include "fhnr/ServerSession.h"

#include <algorithm>

#include "ConnectionImpl.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace fhnr {

ServerSession::ServerSession(std::shared_ptr<ConnectionImpl> link, const Uuid& sessionID)
    : link_(std::move(link)), sessionID_(sessionID) {}

ServerSession::~ServerSession() {
    // The link finds the monitor by this object's address, so the entry must go before the address
    // can be used by another session.
    if (link_) link_->SetSessionMonitor(this, sessionID_, nullptr);
}

bool ServerSession::Destroy() { return link_->Send(CLIENT_CMD_DESTROYSESSION, sessionID_); }

void ServerSession::SetMonitor(Monitor* monitor) {
    link_->SetSessionMonitor(this, sessionID_, monitor);
}

Monitor* ServerSession::GetMonitor() const { return link_->SessionMonitor(this); }

bool ServerSession::CancelTask(const Uuid& taskID) {
    return link_->Send(CLIENT_CMD_CANCELTASK, sessionID_, taskID);
}

bool ServerSession::CancelTasks(const std::vector<Uuid>& taskIDs) {
    return SendList(CLIENT_CMD_CANCELTASKS, taskIDs);
}

bool ServerSession::DestroyTask(const Uuid& taskID) {
    return link_->Send(CLIENT_CMD_DESTROYTASK, sessionID_, taskID);
}

bool ServerSession::DestroyTasks(const std::vector<Uuid>& taskIDs) {
    return SendList(CLIENT_CMD_DESTROYTASKS, taskIDs);
}

// With kMaxListIds + 1 IDs it sends a full list and then a list of one. An empty list still sends
// one command, with an empty list, because the loop tests at its end. On a failure it stops and
// returns false, but the parts sent before it stay sent.
bool ServerSession::SendList(std::uint32_t code, const std::vector<Uuid>& taskIDs) {
    // A list longer than one packet may carry goes as several commands of the same kind.
    std::size_t from = 0;
    do {
        const std::size_t to = std::min<std::size_t>(taskIDs.size(), from + kMaxListIds);
        const std::vector<Uuid> part(taskIDs.begin() + static_cast<std::ptrdiff_t>(from),
                                     taskIDs.begin() + static_cast<std::ptrdiff_t>(to));
        if (!link_->Send(code, sessionID_, Uuid(), 0, EncodeList(part))) return false;
        from = to;
    } while (from < taskIDs.size());
    return true;
}

bool ServerSession::RequestResults() { return link_->RequestSessionResults(sessionID_); }

bool ServerSession::SetSessionData(const QString& dataType, const QByteArray& data) {
    return link_->Send(CLIENT_CMD_SETSESSIONDATA, sessionID_, Uuid(), 0, EncodeCounted(dataType, data));
}

bool ServerSession::SetResourceData(const QString& name, const QByteArray& data) {
    return link_->Send(CLIENT_CMD_SETRESOURCEDATA, sessionID_, Uuid(), 0, EncodeCounted(name, data));
}

// The ID is made on this side and sent with the command, so the task can be addressed without an
// answer from the peer. When the send fails, the returned task has a null ID.
ServerTask ServerSession::CreateTask(const QString& description) {
    const Uuid id = Uuid::createUuid();
    if (!link_->Send(CLIENT_CMD_CREATETASK, sessionID_, id, 0, EncodeText(description)))
        return ServerTask(link_, sessionID_, Uuid());
    return ServerTask(link_, sessionID_, id);
}

// Sends nothing and does not check that such a task exists.
ServerTask ServerSession::GetTask(const Uuid& taskID) const {
    return ServerTask(link_, sessionID_, taskID);
}

}  // namespace fhnr
