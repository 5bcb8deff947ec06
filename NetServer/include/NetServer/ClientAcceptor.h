// ClientAcceptor: the server's listening socket and its table of open connections.
//
// Runs on the reactor thread. Each accepted socket becomes a ClientService held in the
// connection table until its handle_close; the table is the reactor's reference to it. A
// failed accept (descriptor limit, aborted connection) is logged and the acceptor keeps
// listening. A periodic timer closes connections that stall mid-packet.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/Thread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "NetServer/ClientService.h"

class NetServerImpl;

class ClientAcceptor : public ACE_Event_Handler {
public:
    explicit ClientAcceptor(NetServerImpl* server = nullptr);
    ~ClientAcceptor() override;

    // Opens the listening socket (address reuse, largest backlog), reports the launch to the
    // server and registers for ACCEPT_MASK and the stall timer. -1 when the socket cannot be
    // opened ("Unable to start ClientAcceptor " is logged and LaunchFailed reported).
    int open(const ACE_INET_Addr& address);

    ACE_HANDLE get_handle() const override;
    int handle_input(ACE_HANDLE handle) override;
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    // Drains the connections other threads asked to watch for output.
    int handle_exception(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

    // Reactor thread: a connection finished closing; drops the table's reference.
    void Forget(ClientService* connection);
    // After the reactor loop has ended: sends what each connection can still send without
    // waiting, then closes every connection still open.
    void CloseAll();
    // Any thread: the connection has queued output; the reactor thread starts draining it.
    void WakeForOutput(const ClientServicePtr& connection);
    // True on the thread that runs the reactor loop (set by open).
    bool OnReactorThread() const;

    // The port the socket listens on (0 before open).
    unsigned short LocalPort() const;
    std::size_t ConnectionCount() const { return m_connections.size(); }

    // How often the stall timer runs (tests shorten it before open).
    int m_stallCheckMs = 1000;

private:
    void CloseListener();

    ACE_SOCK_Acceptor m_acceptor;
    NetServerImpl* m_server;
    std::unordered_map<ClientService*, ClientServicePtr> m_connections;
    long m_timerId = -1;
    bool m_acceptSuspended = false;
    ACE_thread_t m_reactorThread{};
    std::atomic<bool> m_reactorThreadKnown{false};

    // Connections waiting for the reactor thread to watch their output; one notification
    // is outstanding at most, so the reactor's notification pipe never fills.
    std::mutex m_wakeMutex;
    std::vector<std::weak_ptr<ClientService>> m_wakeList;
    bool m_wakePending = false;
};
