// ClientHandler: the node agent's worker link thread and its reactor.
//
// Owns a reactor of its own (epoll, ACE_Dev_Poll_Reactor) and the listening ClientAcceptor.
// Open() binds the acceptor on 127.0.0.1 with a port the system chooses, on the caller's
// thread, so the port is known before any worker is started; activate() then runs the
// reactor's event loop on one thread. Every ClientAcceptor and ClientService handler runs on
// that thread. Stop() ends the loop, waits for the thread and closes every connection still
// open. Created by the agent's first worker start and owned by the agent.
#pragma once

#include <ace/Reactor.h>
#include <ace/Task.h>
#include <ace/Time_Value.h>

#include <memory>
#include <mutex>
#include <vector>

#include "NodeAgent/ClientAcceptor.h"

class NetworkAgent;
class ClientService;

class ClientHandler : public ACE_Task_Base {
public:
    static constexpr int kDefaultStallTimeoutMs = 30000;

    ClientHandler(NetworkAgent* agent, int stallTimeoutMs = kDefaultStallTimeoutMs,
                  std::size_t maxQueuedBytes = 256u << 20);
    ~ClientHandler() override;

    // Opens the acceptor (caller's thread). 0 or -1.
    int Open();
    // Starts the reactor thread. 0 or -1.
    int Start();
    // Ends the loop, joins the thread, closes the acceptor and every open connection.
    void Stop();

    unsigned short Port() const { return acceptor_.Port(); }
    ACE_Reactor* Reactor() const { return reactor_.get(); }
    ACE_Time_Value StallTimeout() const { return stallTimeout_; }
    std::size_t MaxQueuedBytes() const { return maxQueuedBytes_; }

    // Bookkeeping of open connections (reactor thread), each holding a reference.
    void Track(ClientService* service);
    void Forget(ClientService* service);

    int svc() override;

private:
    NetworkAgent* agent_;
    std::unique_ptr<ACE_Reactor> reactor_;
    ClientAcceptor acceptor_;
    ACE_Time_Value stallTimeout_;
    std::size_t maxQueuedBytes_;
    bool started_ = false;

    std::mutex servicesMutex_;  // guards services_
    std::vector<ClientService*> services_;
};
