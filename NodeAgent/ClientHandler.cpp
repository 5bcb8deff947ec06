/*
 * Runs the worker link's reactor on one thread of its own and keeps a list of the open services.
 * Open binds the listener, Start launches the thread, and Stop ends it before closing the listener
 * and the services still listed. The list owns one reference to each service, taken by Track and
 * given back by Forget.
 */
#include "NodeAgent/ClientHandler.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>

#include <algorithm>

#include "NodeAgent/ClientService.h"

ClientHandler::ClientHandler(NetworkAgent* agent, int stallTimeoutMs, std::size_t maxQueuedBytes)
    : agent_(agent),
      reactor_(new ACE_Reactor(new ACE_Dev_Poll_Reactor, true)),
      acceptor_(agent, this),
      maxQueuedBytes_(maxQueuedBytes) {
    stallTimeout_.msec(static_cast<long>(stallTimeoutMs));
    // An interrupted wait (SIGSTOP/SIGCONT, a debugger) resumes instead of ending the link.
    reactor_->restart(true);
}

ClientHandler::~ClientHandler() { Stop(); }

int ClientHandler::Open() {
    // Loopback only: the worker runs on this machine and nobody else may reach the link.
    ACE_INET_Addr address(static_cast<u_short>(0), "127.0.0.1");
    return acceptor_.open(address, reactor_.get());
}

int ClientHandler::Start() {
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) return -1;
    started_ = true;
    return 0;
}

int ClientHandler::svc() {
    reactor_->owner(ACE_Thread::self());
    reactor_->run_reactor_event_loop();
    return 0;
}

// Call it from a thread other than the loop's, which wait() joins.
void ClientHandler::Stop() {
    if (started_) {
        reactor_->end_reactor_event_loop();
        wait();
        started_ = false;
    }
    acceptor_.handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ACCEPT_MASK);
    std::vector<ClientService*> open;
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        // Close comes back through Forget, which locks servicesMutex_ and erases from the list. So
        // a copy is closed without the lock, with an extra reference on each service to keep it
        // alive until its turn.
        open = services_;
        for (ClientService* s : open) s->add_reference();
    }
    for (ClientService* s : open) {
        s->Close();
        s->remove_reference();
    }
}

void ClientHandler::Track(ClientService* service) {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    service->add_reference();
    services_.push_back(service);
}

void ClientHandler::Forget(ClientService* service) {
    {
        std::lock_guard<std::mutex> lock(servicesMutex_);
        auto it = std::find(services_.begin(), services_.end(), service);
        // A service no longer listed has had its reference returned, so a repeated call must not
        // drop another.
        if (it == services_.end()) return;
        services_.erase(it);
    }
    service->remove_reference();
}
