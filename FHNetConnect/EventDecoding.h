// Turns one packet from the server into the ServerMonitor calls it stands for.
//
// Pure functions with no connection state, so the whole table can be tested without a socket.
// The connection's callback thread applies the calls in order (ConnectionImpl).
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "fhnr/EventProperties.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Uuid.h"

namespace fhnr {

struct ServerEventCall {
    enum Kind {
        Agent,           // AgentEvent(address, type, properties)
        AgentDetails,    // AgentDetails(address, properties)
        Task,            // TaskEvent(id, type, properties)
        TaskDetails,     // TaskDetails(id, properties)
        Session,         // SessionEvent(id, type, properties)
        SessionDetails,  // SessionDetails(id, properties)
        ResultsInfo,     // ResultsInfo(sessionID, id, text)
        TaskResult,      // TaskResult(sessionID, id, number, data)
    };
    Kind kind = Task;
    QString address;
    Uuid id;
    Uuid sessionID;
    unsigned type = 0;
    EventProperties properties;
    QString text;
    unsigned number = 0;
    QByteArray data;
    // A TaskPaused call made from an empty STATUS_TASK_ASSIGNED: the task is back in the queue.
    bool requeued = false;
};

enum class DecodeResult {
    Calls,      // *calls holds the calls (possibly none)
    NotEvent,   // a code that carries no server event (connect replies, agent commands ...)
    Malformed,  // the payload does not fit its form
};

DecodeResult DecodeServerEvent(const Packet& packet, std::vector<ServerEventCall>* calls);

// True for the record that ends a full task list (by its description).
bool IsTaskListTerminator(const EventProperties& details);

}  // namespace fhnr
