// ClientAcceptor: accepting connections, the stall timer and output wake-ups.
//
// A failed accept never closes the listening socket: with the descriptor limit reached the
// pending connection stays in the backlog and is accepted once a descriptor frees up, so
// the acceptor logs the failure and keeps listening.
#include "NetServer/ClientAcceptor.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/Reactor.h>

#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"

namespace {
constexpr int kLargestBacklog = 0x7FFFFFFF;
}

ClientAcceptor::ClientAcceptor(NetServerImpl* server) : m_server(server) {}

ClientAcceptor::~ClientAcceptor() {
    CloseListener();
}

ACE_HANDLE ClientAcceptor::get_handle() const {
    return m_acceptor.get_handle();
}

bool ClientAcceptor::OnReactorThread() const {
    return m_reactorThreadKnown.load() && ACE_OS::thr_equal(ACE_Thread::self(), m_reactorThread);
}

int ClientAcceptor::open(const ACE_INET_Addr& address) {
    m_reactorThread = ACE_Thread::self();
    m_reactorThreadKnown = true;
    if (m_acceptor.open(address, 1, PF_INET, kLargestBacklog) == -1) {
        if (m_server) m_server->ServerLaunchCompleted(fhnr::LaunchFailed);
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("Unable to start ClientAcceptor ")),
                         -1);
    }
    m_acceptor.enable(ACE_NONBLOCK);
    ACE_INET_Addr local;
    if (m_acceptor.get_local_addr(local) == 0 && m_server)
        m_server->SetListeningPort(local.get_port_number());
    if (m_server) m_server->ServerLaunchCompleted(fhnr::Launched);
    const int registered = reactor()->register_handler(this, ACE_Event_Handler::ACCEPT_MASK);
    const ACE_Time_Value interval(0, m_stallCheckMs * 1000);
    m_timerId = reactor()->schedule_timer(this, nullptr, interval, interval);
    return registered;
}

unsigned short ClientAcceptor::LocalPort() const {
    ACE_INET_Addr local;
    if (m_acceptor.get_handle() == ACE_INVALID_HANDLE || m_acceptor.get_local_addr(local) == -1)
        return 0;
    return local.get_port_number();
}

int ClientAcceptor::handle_input(ACE_HANDLE) {
    const ConnectionLimits limits = m_server ? m_server->Limits() : ConnectionLimits();
    ClientServicePtr connection =
        std::make_shared<ClientService>(m_server, reactor(), this, limits);
    if (m_acceptor.accept(connection->peer(), nullptr, nullptr, 1) == -1) {
        const int error = ACE_OS::last_error();
        if (error == EWOULDBLOCK || error == EAGAIN) return 0;
        // Out of descriptors or an aborted handshake: this connection is lost, the acceptor
        // is not. Out of descriptors, the backlog stays readable, so accepting pauses until
        // the next timer tick instead of spinning.
        ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("Failed to acceptclient connection")));
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            reactor()->suspend_handler(this);
            m_acceptSuspended = true;
        }
        return 0;
    }
    m_connections.emplace(connection.get(), connection);
    if (connection->open() == -1) connection->handle_close(ACE_INVALID_HANDLE, 0);
    return 0;
}

int ClientAcceptor::handle_timeout(const ACE_Time_Value&, const void*) {
    if (m_acceptSuspended) {
        m_acceptSuspended = false;
        reactor()->resume_handler(this);
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<ClientServicePtr> all;
    all.reserve(m_connections.size());
    for (const auto& entry : m_connections) all.push_back(entry.second);
    for (const ClientServicePtr& connection : all) connection->CloseIfStalled(now);
    return 0;
}

void ClientAcceptor::WakeForOutput(const ClientServicePtr& connection) {
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        m_wakeList.push_back(connection);
        if (m_wakePending) return;
        m_wakePending = true;
    }
    reactor()->notify(this, ACE_Event_Handler::EXCEPT_MASK);
}

int ClientAcceptor::handle_exception(ACE_HANDLE) {
    std::vector<std::weak_ptr<ClientService>> list;
    {
        std::lock_guard<std::mutex> guard(m_wakeMutex);
        list.swap(m_wakeList);
        m_wakePending = false;
    }
    for (const auto& weak : list)
        if (ClientServicePtr connection = weak.lock()) connection->WatchOutput();
    return 0;
}

void ClientAcceptor::Forget(ClientService* connection) {
    m_connections.erase(connection);
}

void ClientAcceptor::CloseAll() {
    std::vector<ClientServicePtr> all;
    for (const auto& entry : m_connections) all.push_back(entry.second);
    for (const ClientServicePtr& connection : all) {
        // Output still queued (a last cancel to an agent) gets one more chance to leave.
        connection->handle_output(connection->get_handle());
        connection->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
    }
    m_connections.clear();
}

int ClientAcceptor::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    CloseListener();
    return 0;
}

void ClientAcceptor::CloseListener() {
    if (m_acceptor.get_handle() == ACE_INVALID_HANDLE) return;
    if (reactor()) {
        if (m_timerId != -1) reactor()->cancel_timer(m_timerId);
        m_timerId = -1;
        reactor()->remove_handler(this,
                                  ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
        reactor()->purge_pending_notifications(this);
    }
    m_acceptor.close();
}
