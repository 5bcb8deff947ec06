/*
 * Sends the commands of one task over the connection it shares with its session, adding the
 * session and task IDs to each. An object without a link is allowed: its calls then fail with
 * false or -1 and send nothing.
 */
#include "fhnr/ServerTask.h"

#include "ConnectionImpl.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace fhnr {

ServerTask::ServerTask(std::shared_ptr<ConnectionImpl> link, const Uuid& sessionID,
                       const Uuid& taskID)
    : link_(std::move(link)), sessionID_(sessionID), taskID_(taskID) {}

// Asks for the result without returning it; 0 means that the request was sent. FetchResult is the
// call that hands back data.
int ServerTask::RequestResult(unsigned resultNumber) {
    if (!link_) return -1;
    return link_->Send(CLIENT_CMD_REQTASKRESULT, sessionID_, taskID_, resultNumber) ? 0 : -1;
}

bool ServerTask::SetTaskData(const QString& taskType, const QByteArray& data) {
    return link_ && link_->Send(CLIENT_CMD_SETTASKDATA, sessionID_, taskID_, 0,
                                EncodeCounted(taskType, data));
}

bool ServerTask::Execute(const QString& options) {
    return link_ && link_->Send(CLIENT_CMD_EXECUTETASK, sessionID_, taskID_, 0, EncodeText(options));
}

bool ServerTask::Cancel() { return link_ && link_->Send(CLIENT_CMD_CANCELTASK, sessionID_, taskID_); }

bool ServerTask::Destroy() {
    return link_ && link_->Send(CLIENT_CMD_DESTROYTASK, sessionID_, taskID_);
}

// The link does the waiting and applies the time-out; its return value is passed on unchanged.
int ServerTask::FetchResult(unsigned resultNumber, QByteArray* data, int timeoutMs) {
    if (!link_) return -1;
    return link_->FetchResult(sessionID_, taskID_, resultNumber, data, timeoutMs);
}

}  // namespace fhnr
