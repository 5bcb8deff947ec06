// SS_ClientHandler: the reactor thread's main routine.
#include "NetServer/SS_ClientHandler.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"

namespace {
constexpr unsigned short kDefaultPort = 5125;
}

SS_ClientHandler::SS_ClientHandler(NetServerImpl* server) : m_server(server), m_acceptor(server) {}

SS_ClientHandler::~SS_ClientHandler() = default;

int SS_ClientHandler::svc() {
    if (m_server) InstallServerMessageCallback(m_server->LogCallback());
    ACE_Reactor* reactor = m_server ? m_server->Reactor() : ACE_Reactor::instance();
    // ACE lets only the owning thread run a select-based reactor's event loop, so this thread
    // takes ownership before the loop below starts.
    reactor->owner(ACE_Thread::self());

    const unsigned short port = m_server ? m_server->Port() : kDefaultPort;
    ACE_INET_Addr address;
    // A local server listens on the loopback address only, so other machines cannot reach it;
    // otherwise, and without a server object, it listens on INADDR_ANY.
    if (m_server && m_server->IsLocal())
        address.set(port, static_cast<ACE_UINT32>(INADDR_LOOPBACK));
    else
        address.set(port, static_cast<ACE_UINT32>(INADDR_ANY));
    m_acceptor.reactor(reactor);
    if (m_server) {
        m_acceptor.m_stallCheckMs = m_server->m_stallCheckMs;
        m_acceptor.m_acceptPauseMs = m_server->m_acceptPauseMs;
    }
    if (m_acceptor.open(address) == -1) {
        // When listening fails the loop is not run, so the log callback is taken off this thread
        // before it leaves.
        ACE_LOG_MSG->msg_callback(nullptr);
        ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
        return -1;
    }
    reactor->run_reactor_event_loop();
    return 0;
}
