/*
 * Listens for worker connections and makes a ClientService for each one accepted. open binds the
 * socket and registers with the reactor, which then calls handle_input for waiting connections;
 * handle_close undoes both, and the destructor goes the same way.
 */
#include "NodeAgent/ClientAcceptor.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include "NodeAgent/ClientHandler.h"
#include "NodeAgent/ClientService.h"

ClientAcceptor::ClientAcceptor(NetworkAgent* agent, ClientHandler* owner)
    : agent_(agent), owner_(owner) {}

ClientAcceptor::~ClientAcceptor() { handle_close(ACE_INVALID_HANDLE, ACCEPT_MASK); }

int ClientAcceptor::open(const ACE_INET_Addr& address, ACE_Reactor* reactor) {
    if (acceptor_.open(address, 1, PF_INET, ACE_DEFAULT_BACKLOG) == -1) {
        ACE_ERROR_RETURN((LM_ERROR, "%p\n", "Failed to start Server"), -1);
    }
    // Never block the reactor on an accept whose connection has gone meanwhile.
    acceptor_.enable(ACE_NONBLOCK);
    this->reactor(reactor);
    if (reactor->register_handler(this, ACCEPT_MASK) == -1) {
        acceptor_.close();
        ACE_ERROR_RETURN((LM_ERROR, "%p\n", "Failed to start Server"), -1);
    }
    return 0;
}

// 0 means not listening. After an open with port 0 this tells which port the system chose.
unsigned short ClientAcceptor::Port() const {
    ACE_INET_Addr local;
    if (acceptor_.get_handle() == ACE_INVALID_HANDLE || acceptor_.get_local_addr(local) == -1)
        return 0;
    return local.get_port_number();
}

ACE_HANDLE ClientAcceptor::get_handle() const { return acceptor_.get_handle(); }

int ClientAcceptor::handle_input(ACE_HANDLE) {
    auto* service = new ClientService(agent_, owner_, owner_->StallTimeout(), owner_->MaxQueuedBytes());
    // The var takes over the reference the service was created with.
    ACE_Event_Handler_var guard(service);
    if (acceptor_.accept(service->peer()) == -1) {
        // The guard still holds the only reference here, so returning deletes the unused service.
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR)
            ACE_ERROR((LM_ERROR, "%p\n", "Failed to acceptclient connection"));
        // Keep listening: one failed accept must not end the worker link.
        return 0;
    }
    service->reactor(reactor());
    // Tracking adds the list's reference, which outlives the guard, and comes before open so that
    // Close finds the service on the list if open fails.
    owner_->Track(service);
    if (service->open() == -1) service->Close();
    return 0;
}

int ClientAcceptor::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
    if (acceptor_.get_handle() == ACE_INVALID_HANDLE) return 0;
    // DONT_CALL keeps remove_handler from calling back into handle_close.
    if (reactor()) reactor()->remove_handler(this, ACCEPT_MASK | DONT_CALL);
    acceptor_.close();
    return 0;
}
