// Session store: the replies to session list, session details, session tasks and session
// results requests, built under the server lock.
#include <ace/Guard_T.h>

#include "NetServer/SessionsManager.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {
using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// Leaves isTaskDetails and details as Reply initialises them, so the packet is the only part
// filled in here.
SessionsManager::Reply PacketReply(fhnr::Packet packet) {
    SessionsManager::Reply reply;
    reply.packet = std::move(packet);
    return reply;
}

// Counterpart of PacketReply: the flag tells the consumer to take details, since packet is not set
// here.
SessionsManager::Reply DetailsReply(const TaskDetails& details) {
    SessionsManager::Reply reply;
    reply.isTaskDetails = true;
    reply.details = details;
    return reply;
}

// The payload is the name, a bar and the session id, so a session named "Shot" is sent as "Shot|"
// followed by its id.
fhnr::Packet SessionDetailsPacket(const fhnr::Uuid& id, const QString& name) {
    return fhnr::MakePacket(fhnr::INFO_SESSION_DETAILS, id, fhnr::Uuid(), 0,
                            fhnr::EncodeText(name + QLatin1Char('|') + id.toWString()));
}
}  // namespace

std::vector<SessionsManager::Reply> SessionsManager::SessionListReplies() const {
    Guard guard(m_serverLock);
    std::vector<Reply> replies;
    for (const auto& entry : m_sessionNames) {
        // A session with an empty name is left out, and SessionDetailsReplies applies the same
        // test, so both requests agree on which sessions exist.
        if (!entry.second.isEmpty())
            replies.push_back(PacketReply(SessionDetailsPacket(entry.first, entry.second)));
    }
    return replies;
}

// Gives at most one reply; an unknown or unnamed session yields an empty vector, not an error
// packet.
std::vector<SessionsManager::Reply> SessionsManager::SessionDetailsReplies(
    const fhnr::Uuid& sessionID) const {
    Guard guard(m_serverLock);
    std::vector<Reply> replies;
    const auto it = m_sessionNames.find(sessionID);
    if (it != m_sessionNames.end() && !it->second.isEmpty())
        replies.push_back(PacketReply(SessionDetailsPacket(it->first, it->second)));
    return replies;
}

std::vector<SessionsManager::Reply> SessionsManager::SessionTasksReplies(
    const fhnr::Uuid& sessionID) const {
    Guard guard(m_serverLock);
    std::vector<Reply> replies;
    // The records are reached through pointers, so the guard must stay held until the last one has
    // been copied into a reply.
    for (const TaskRecord* record : SessionRecords(sessionID)) {
        const TaskRecord& r = *record;
        // Progress, warning, agent and render time are not filled in here; SessionResultsReplies
        // sends those for ended tasks.
        TaskDetails details;
        details.taskID = r.taskID;
        details.sessionID = r.sessionID;
        details.description = r.description;
        details.status = StatusForState(r.state);
        replies.push_back(DetailsReply(details));
    }
    return replies;
}

std::vector<SessionsManager::Reply> SessionsManager::SessionResultsReplies(
    const fhnr::Uuid& sessionID) const {
    Guard guard(m_serverLock);
    std::vector<Reply> replies;
    for (const TaskRecord* record : SessionRecords(sessionID)) {
        const TaskRecord& r = *record;
        // CommitResult appends an index only after its file has been committed.
        const auto indexes = m_resultIndexes.find(r.taskID);
        if (indexes != m_resultIndexes.end() && !indexes->second.empty()) {
            // The description goes out once, ahead of the indexes: a task with results 0 and 2
            // gives one RESULTSINFO, then RESULTREADY 0 and RESULTREADY 2.
            replies.push_back(
                PacketReply(fhnr::MakePacket(fhnr::STATUS_TASK_RESULTSINFO, sessionID, r.taskID, 0,
                                             fhnr::EncodeText(r.description))));
            for (std::uint32_t index : indexes->second) {
                replies.push_back(PacketReply(
                    fhnr::MakePacket(fhnr::STATUS_TASK_RESULTREADY, sessionID, r.taskID, index)));
            }
        }
        // Independent of the results check: a failed task without results still gets its details,
        // while a task in another state gets only its result packets.
        if (r.state == SessionTaskState::Completed || r.state == SessionTaskState::Failed ||
            r.state == SessionTaskState::Cancelled) {
            TaskDetails details;
            details.taskID = r.taskID;
            details.sessionID = r.sessionID;
            details.description = r.description;
            details.progress = r.progress;
            details.warning = r.warning;
            details.agent = r.agent;
            details.renderTime = static_cast<int>(r.renderTime);
            details.status = StatusForState(r.state);
            replies.push_back(DetailsReply(details));
        }
    }
    return replies;
}
