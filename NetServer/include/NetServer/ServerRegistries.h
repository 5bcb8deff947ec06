// ServerRegistries: the server's registries of connections and the broadcast of
// notifications.
//
// Three registries: the agents (in registration order), the monitor clients (connections that
// may receive notifications) and the session listeners (which agent holds which session's
// data). Broadcast fans a notification out to the monitor clients whose flags share a bit with
// its mask. The registries hold counted references, so a connection that closes while another
// thread walks a registry stays valid (its sends fail) until the registry lets it go.
//
// Ownership: built and owned by NetServerImpl, which hands it to the connections, the jobs'
// host and the scheduler (through NetServerImpl::Registries); lives as long as the server.
//
// Threads: any server thread. Lock order, after the server lock and a job's lock:
// m_agentsLock, m_listenersLock, m_monitorsLock; Broadcast takes m_monitorsLock while the
// caller may still hold the other two. Each may be taken again by the thread holding it.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "NetServer/AgentDetails.h"
#include "NetServer/ClientService.h"
#include "fhnr/PacketHeader.h"

class ServerRegistries {
public:
    ServerRegistries() = default;
    ServerRegistries(const ServerRegistries&) = delete;
    ServerRegistries& operator=(const ServerRegistries&) = delete;

    // What EnableAgent calls (under m_agentsLock) after an agent was enabled, so the scheduler
    // looks at the queue at once. Set once by the server before its threads start.
    void SetAgentEnabledHook(std::function<void()> hook) { m_agentEnabledHook = std::move(hook); }

    // --- agents and monitor clients --------------------------------------------------------
    // Under m_agentsLock: false when already registered; else appends it and broadcasts
    // EVENT_AGENT_CONNECTED.
    bool RegisterAgent(const ClientServicePtr& connection);
    // Leaves every session vector; leaves the agent list with EVENT_AGENT_DISCONNECTED.
    void UnregisterAgent(ClientService* connection);
    bool AddMonitorClient(const ClientServicePtr& connection);
    void RemoveMonitorClient(ClientService* connection);
    // Sends the packet to every monitor client whose flags share a bit with the mask, each
    // through its own output queue (a slow monitor never blocks the caller). payload holds
    // header.dataLength bytes or is null when that is 0.
    void Broadcast(const fhnr::PacketHeader& header, const void* payload, std::uint32_t mask);
    void Broadcast(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                   const QByteArray& payload, std::uint32_t mask, std::uint32_t parameter = 0);
    bool EnableAgent(const QString& address, bool enable);
    bool GetAgentDetails(const QString& address, AgentDetails* details);
    std::size_t GetAgentList(std::vector<AgentDetails>* list);
    // A copy of the agent list in registration order (under m_agentsLock).
    std::vector<ClientServicePtr> AgentConnections();
    // True when the connection is a registered agent.
    bool IsRegisteredAgent(const ClientService* connection);

    // --- session holders -------------------------------------------------------------------
    void ReleaseAgentSessions(ClientService* connection);
    // True when the agent already holds the session; else, with assign, makes it the
    // holder (EVENT_AGENT_ASSIGNED) and returns false.
    bool AssignSession(const ClientServicePtr& connection, const fhnr::Uuid& session, bool assign);
    // Every holder gets an empty AGENT_CMD_SETSESSIONDATA; the session's entry goes.
    void ReleaseSession(const fhnr::Uuid& session);
    // True when the agent is in the session's holder vector.
    bool HoldsSession(const ClientService* connection, const fhnr::Uuid& session);

    // --- agent choice (scheduler and executor threads) -------------------------------------
    // Takes m_agentsLock, then m_listenersLock, and marks the chosen agent Working. An
    // enabled, available agent of the requested type, preferring one that holds the session.
    ClientServicePtr FindIdleAgent(const fhnr::Uuid& session, const QString& requestedType);
    bool IsAgentTypeConnected(const QString& requestedType);

    // --- shutdown ---------------------------------------------------------------------------
    // Forgets every agent and session holder (m_agentsLock, then m_listenersLock).
    void ClearAgents();
    // Forgets every monitor client; their last references may go here.
    void ClearMonitors();

private:
    // m_listenersLock held.
    AgentDetails DetailsOf(const ClientServicePtr& agent);

    ACE_Recursive_Thread_Mutex m_agentsLock;
    std::vector<ClientServicePtr> m_agents;
    ACE_Recursive_Thread_Mutex m_monitorsLock;
    std::vector<ClientServicePtr> m_monitorClients;
    ACE_Recursive_Thread_Mutex m_listenersLock;
    std::map<fhnr::Uuid, std::vector<ClientServicePtr>> m_sessionListeners;
    std::function<void()> m_agentEnabledHook;
};
