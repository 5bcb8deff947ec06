// AgentDetails: what the server reports about one registered agent (a plain value).
#pragma once

#include <QString>

#include "fhnr/Uuid.h"

struct AgentDetails {
    QString address;     // the agent connection's address text, a.b.c.d:port
    QString peerName;    // the name the agent gave in CLIENT_CONNECT
    QString dataType;    // the agent type text of AGENT_REGISTER ("type" or "type:version")
    fhnr::Uuid session;  // the session the agent holds; null when none
    fhnr::Uuid task;     // the task of the agent's active job; null when none
    int enabled = 1;     // 1 while the scheduler may choose the agent, else 0
};
