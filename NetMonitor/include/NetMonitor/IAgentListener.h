// IAgentListener: the console's receiver of agent events. Called like ITaskListener, on the
// connection library's network thread; an implementation only hands each call on.
#pragma once

#include <QString>

#include "fhnr/Uuid.h"

class IAgentListener {
public:
    virtual void AgentConnected(QString agentAddr) = 0;
    virtual void AgentDisconnected(QString agentAddr) = 0;
    virtual void AgentAssigned(QString agentAddr, fhnr::Uuid sessionID) = 0;
    virtual void AgentStatusChanged(QString agentAddr, bool enabled) = 0;
    virtual void AgentDetails(QString agentAddr, QString agentName, QString agentType,
                              fhnr::Uuid assignedSession, fhnr::Uuid assignedTask) = 0;
    virtual ~IAgentListener() = default;
};
