// ServerRegistries: the registries of agents, monitor clients and session holders, the
// broadcast of notifications and the choice of an idle agent.
//
// The registries hold counted references, so a connection that closes while another thread
// walks a registry stays valid (its sends fail) until the registry lets it go. Broadcasts go
// through each connection's send path, which queues what a slow peer does not take: a monitor
// that stops reading never blocks the broadcasting thread.
//
// Lock order: m_agentsLock, m_listenersLock, m_monitorsLock; Broadcast takes m_monitorsLock
// while the caller may still hold the other two.
#include "NetServer/ServerRegistries.h"

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>

#include <algorithm>

#include "NetServer/AgentTypeMatch.h"
#include "NetServer/ServerLog.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

namespace {

using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

// Compares raw pointers, so a caller that has only a ClientService* can search without creating
// another counted reference. Returns end() when the connection is absent. It takes no lock: the
// caller holds the one guarding the list for as long as it uses the iterator.
template <typename List>
auto FindIn(List& list, const ClientService* connection) {
    return std::find_if(list.begin(), list.end(),
                        [connection](const ClientServicePtr& p) { return p.get() == connection; });
}

// Removes the first occurrence; true when there was one.
bool RemoveFirst(std::vector<ClientServicePtr>& list, const ClientService* connection) {
    auto it = FindIn(list, connection);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// An agent can take work only when it is enabled, in state Available and of a matching type.
// FindIdleAgent relies on the state test: once it has set an agent to Working, this returns false
// for it.
bool Idle(const ClientServicePtr& agent, const QString& type) {
    return agent->IsAgentEnabled() && agent->State() == Available &&
           AgentTypeMatches(agent->DataType(), type);
}

}  // namespace

// A client gets the packet when its flags share at least one bit with mask: flags 6 and mask 4
// give 4, so it is sent; flags 6 and mask 1 give 0, so it is skipped. The send result is ignored,
// so a monitor whose send fails stays listed until RemoveMonitorClient or ClearMonitors drops it.
void ServerRegistries::Broadcast(const fhnr::PacketHeader& header, const void* payload,
                                 std::uint32_t mask) {
    Guard guard(m_monitorsLock);
    for (const ClientServicePtr& client : m_monitorClients)
        if (client->MonitorFlags() & mask) client->send_packet(header, payload);
}

void ServerRegistries::Broadcast(std::uint32_t code, const fhnr::Uuid& session,
                                 const fhnr::Uuid& task, const QByteArray& payload,
                                 std::uint32_t mask, std::uint32_t parameter) {
    fhnr::PacketHeader header(code);
    header.sessionID = session;
    header.taskID = task;
    header.parameter = parameter;
    // The length is taken from the payload itself, so header and data agree; an empty payload goes
    // out as length 0 with a null pointer.
    header.dataLength = static_cast<std::uint32_t>(payload.size());
    Broadcast(header, payload.isEmpty() ? nullptr : payload.constData(), mask);
}

// Returns false, with no second entry and no event, when the connection is already registered.
bool ServerRegistries::RegisterAgent(const ClientServicePtr& connection) {
    Guard guard(m_agentsLock);
    if (FindIn(m_agents, connection.get()) != m_agents.end()) return false;
    m_agents.push_back(connection);
    // Sent while m_agentsLock is still held, as in UnregisterAgent, so monitors are sent connect
    // and disconnect events in the order in which the registry changed.
    Broadcast(fhnr::EVENT_AGENT_CONNECTED, fhnr::Uuid(), fhnr::Uuid(),
              fhnr::EncodeText(connection->Address()), fhnr::kServerNotificationMask);
    return true;
}

// Session holdings are dropped even when the connection is not in m_agents; the disconnect event
// goes out only when it was. A second call therefore does nothing visible.
void ServerRegistries::UnregisterAgent(ClientService* connection) {
    Guard agentsGuard(m_agentsLock);
    {
        Guard listenersGuard(m_listenersLock);
        for (auto& entry : m_sessionListeners) RemoveFirst(entry.second, connection);
    }
    auto it = FindIn(m_agents, connection);
    if (it == m_agents.end()) return;
    // This copy keeps the agent alive after the erase, which may drop the registry's last
    // reference, so that Address() can still be read for the event.
    const ClientServicePtr agent = *it;
    m_agents.erase(it);
    Broadcast(fhnr::EVENT_AGENT_DISCONNECTED, fhnr::Uuid(), fhnr::Uuid(),
              fhnr::EncodeText(agent->Address()), fhnr::kServerNotificationMask);
}

bool ServerRegistries::AddMonitorClient(const ClientServicePtr& connection) {
    Guard guard(m_monitorsLock);
    if (FindIn(m_monitorClients, connection.get()) != m_monitorClients.end()) return false;
    m_monitorClients.push_back(connection);
    return true;
}

void ServerRegistries::RemoveMonitorClient(ClientService* connection) {
    ClientServicePtr keep;  // released after the lock: the last reference may go here
    // Locals are destroyed in reverse order, so the guard must stay declared after keep for the
    // lock to be released first.
    Guard guard(m_monitorsLock);
    auto it = FindIn(m_monitorClients, connection);
    if (it == m_monitorClients.end()) return;
    keep = *it;
    m_monitorClients.erase(it);
}

// Takes the connection out of each session's holder list but leaves it registered as an agent. The
// session keys remain, possibly with empty lists.
void ServerRegistries::ReleaseAgentSessions(ClientService* connection) {
    Guard guard(m_listenersLock);
    for (auto& entry : m_sessionListeners) RemoveFirst(entry.second, connection);
}

// Returns true only when the connection already held the session before the call. A new assignment
// returns false, just like a plain query with assign false, so the result does not tell whether an
// assignment was made.
bool ServerRegistries::AssignSession(const ClientServicePtr& connection, const fhnr::Uuid& session,
                                     bool assign) {
    Guard guard(m_listenersLock);
    auto& holders = m_sessionListeners[session];
    if (FindIn(holders, connection.get()) != holders.end()) return true;
    if (!assign) return false;
    // A connection holds one session at a time: assigning B to a holder of A first removes it from
    // A. Other holders of B stay, so a session can have several agents.
    for (auto& entry : m_sessionListeners)
        entry.second.erase(std::remove(entry.second.begin(), entry.second.end(), connection),
                           entry.second.end());
    m_sessionListeners[session].push_back(connection);
    Broadcast(fhnr::EVENT_AGENT_ASSIGNED, session, fhnr::Uuid(),
              fhnr::EncodeText(connection->Address()), fhnr::kServerNotificationMask);
    return false;
}

// Sends each holder a session data command with empty data, then forgets the session. An unknown
// session is ignored.
void ServerRegistries::ReleaseSession(const fhnr::Uuid& session) {
    Guard guard(m_listenersLock);
    auto entry = m_sessionListeners.find(session);
    if (entry == m_sessionListeners.end()) return;
    for (const ClientServicePtr& agent : entry->second) {
        fhnr::PacketHeader header(fhnr::AGENT_CMD_SETSESSIONDATA);
        if (agent->send_packet(header, QString(), nullptr) == -1) {
            // An agent that cannot be reached is marked Closed and gets no event; the loop goes
            // on, so one failure does not keep the other holders from being told.
            agent->SetState(Closed);
            continue;
        }
        // The same event as in AssignSession, but with a default session ID, since the agent now
        // holds none.
        Broadcast(fhnr::EVENT_AGENT_ASSIGNED, fhnr::Uuid(), fhnr::Uuid(),
                  fhnr::EncodeText(agent->Address()), fhnr::kServerNotificationMask);
    }
    m_sessionListeners.erase(entry);
}

// Looks up with find, not operator[], so asking about an unknown session does not add an empty
// entry for it.
bool ServerRegistries::HoldsSession(const ClientService* connection, const fhnr::Uuid& session) {
    Guard guard(m_listenersLock);
    auto entry = m_sessionListeners.find(session);
    return entry != m_sessionListeners.end() &&
           FindIn(entry->second, connection) != entry->second.end();
}

// Acts on the first agent with this address and returns false when there is none. The event is
// sent even if the agent already had the requested setting.
bool ServerRegistries::EnableAgent(const QString& address, bool enable) {
    LogMessage(LM_TRACE, address,
               QStringLiteral("Set agent %1")
                   .arg(enable ? QStringLiteral("Enabled") : QStringLiteral("Disabled")));
    Guard guard(m_agentsLock);
    for (const ClientServicePtr& agent : m_agents) {
        if (agent->Address() != address) continue;
        agent->SetAgentEnabled(enable);
        Broadcast(enable ? fhnr::EVENT_AGENT_ENABLED : fhnr::EVENT_AGENT_DISABLED, fhnr::Uuid(),
                  fhnr::Uuid(), fhnr::EncodeText(agent->Address()), fhnr::kServerNotificationMask);
        // The hook runs with m_agentsLock held. The mutex is recursive, so the hook may call back
        // into the registries on this thread, but it must not wait for another thread that needs
        // this lock.
        if (enable && m_agentEnabledHook) m_agentEnabledHook();
        return true;
    }
    return false;
}

// With details null this is just a test whether the address is registered.
bool ServerRegistries::GetAgentDetails(const QString& address, AgentDetails* details) {
    Guard agentsGuard(m_agentsLock);
    Guard listenersGuard(m_listenersLock);
    for (const ClientServicePtr& agent : m_agents) {
        if (agent->Address() != address) continue;
        if (details) *details = DetailsOf(agent);
        return true;
    }
    return false;
}

// Appends without clearing, and returns the size of the whole list: with 2 entries already there
// and 3 agents registered, the result is 5.
std::size_t ServerRegistries::GetAgentList(std::vector<AgentDetails>* list) {
    Guard agentsGuard(m_agentsLock);
    Guard listenersGuard(m_listenersLock);
    for (const ClientServicePtr& agent : m_agents) list->push_back(DetailsOf(agent));
    return list->size();
}

// Reads m_sessionListeners without locking, so callers hold m_listenersLock, as GetAgentDetails
// and GetAgentList do. An agent without a session keeps the default session value.
AgentDetails ServerRegistries::DetailsOf(const ClientServicePtr& agent) {
    AgentDetails details;
    details.address = agent->Address();
    details.peerName = agent->PeerName();
    details.dataType = agent->DataType();
    for (const auto& entry : m_sessionListeners) {
        if (FindIn(entry.second, agent.get()) == entry.second.end()) continue;
        details.session = entry.first;
        break;
    }
    details.task = agent->ActiveTaskId();
    details.enabled = agent->IsAgentEnabled() ? 1 : 0;
    return details;
}

// Returns a copy whose counted references keep the connections valid after the lock is released;
// later registrations do not show in it.
std::vector<ClientServicePtr> ServerRegistries::AgentConnections() {
    Guard guard(m_agentsLock);
    return m_agents;
}

bool ServerRegistries::IsRegisteredAgent(const ClientService* connection) {
    Guard guard(m_agentsLock);
    return FindIn(m_agents, connection) != m_agents.end();
}

// Prefers an idle agent that already holds the session, then falls back to the first idle one in
// registration order. The agent is set to Working before the locks are released, so two concurrent
// calls cannot pick the same one. Returns null when no agent is idle.
ClientServicePtr ServerRegistries::FindIdleAgent(const fhnr::Uuid& session,
                                                 const QString& requestedType) {
    Guard agentsGuard(m_agentsLock);
    Guard listenersGuard(m_listenersLock);
    auto holders = m_sessionListeners.find(session);
    if (holders != m_sessionListeners.end()) {
        for (const ClientServicePtr& agent : holders->second) {
            if (!Idle(agent, requestedType)) continue;
            agent->SetState(Working);
            LogMessage(
                LM_TRACE, agent->Name(),
                QStringLiteral("Agent status changed to working (session already assigned)"));
            return agent;
        }
    }
    for (const ClientServicePtr& agent : m_agents) {
        if (Idle(agent, requestedType)) {
            agent->SetState(Working);
            LogMessage(LM_TRACE, agent->Name(),
                       QStringLiteral("Agent status changed to working (session not assigned)"));
            return agent;
        }
        if (agent->State() == Closed || !AgentTypeMatches(agent->DataType(), requestedType))
            continue;
        // Busy or disabled: make sure the connection is still there.
        ACE_INET_Addr address;
        // Only agents passed over before an idle one is found are probed: with A busy, B idle and
        // C busy, A is checked, B is returned and C is not reached. A failed probe sets Closed, so
        // later searches skip that agent.
        if (agent->peer().get_remote_addr(address) == -1) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("%C died? %m\n"), agent->Name().toUtf8().constData()));
            agent->SetState(Closed);
        }
    }
    return nullptr;
}

// Looks at the type alone, so a busy or disabled agent counts too. This separates "no such agent"
// from "none free just now", which FindIdleAgent reports alike as null.
bool ServerRegistries::IsAgentTypeConnected(const QString& requestedType) {
    Guard agentsGuard(m_agentsLock);
    for (const ClientServicePtr& agent : m_agents) {
        if (AgentTypeMatches(agent->DataType(), requestedType)) return true;
    }
    return false;
}

// Both registries are emptied under both locks, so no other thread sees sessions held by agents
// that are already gone. No disconnect events are sent.
void ServerRegistries::ClearAgents() {
    Guard agentsGuard(m_agentsLock);
    Guard listenersGuard(m_listenersLock);
    m_sessionListeners.clear();
    m_agents.clear();
}

void ServerRegistries::ClearMonitors() {
    Guard guard(m_monitorsLock);
    m_monitorClients.clear();
}
