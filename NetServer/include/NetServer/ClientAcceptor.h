// ClientAcceptor: the server's listening socket and its table of open connections.
//
// Runs on the reactor thread. Each accepted socket becomes a ClientService held in the
// connection table until its handle_close; the table is the reactor's reference to it. A
// failed accept (aborted connection) is logged and the acceptor keeps listening; with no
// descriptors left it stops watching the listening socket for a pause (a timer), logging
// once per shortage instead of spinning on the ever-readable backlog. A periodic timer checks
// the output budget and gives memory freed after a burst of output back to the system (each
// connection's own stall timer is PacketLink's). The acceptor keeps the server-wide output
// budget: past it, the slowest readers are closed. It also keeps the budget for what the
// connections have received and not yet handled: a connection that finds no room in it stops
// reading and waits here, and when room frees up (on any thread) the reactor thread lets the
// waiting ones read again.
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

#include "NetLink/IncomingBudget.h"
#include "NetLink/OutputBudget.h"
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
    // Any thread: the output budget is exceeded; the reactor thread closes the slowest
    // readers until it is not.
    void CheckOutputBudgetSoon();
    OutputBudget& Budget() { return m_budget; }
    // Shared by the connections and their claims; its limit is set from the server's limits.
    const std::shared_ptr<IncomingBudget>& Incoming() const { return m_incoming; }
    // Reactor thread: the connection stopped reading until the incoming budget has room.
    void WaitForIncoming(const ClientServicePtr& connection);

    // The port the socket listens on (0 before open).
    unsigned short LocalPort() const;
    std::size_t ConnectionCount() const { return m_connections.size(); }

    // How often the housekeeping timer runs (tests shorten it before open).
    int m_stallCheckMs = 1000;
    // How long accepting pauses when no descriptor is left (tests shorten it before open):
    // short enough that a freed descriptor is used soon, long enough that retrying costs
    // nothing measurable.
    int m_acceptPauseMs = 200;

private:
    void CloseListener();
    // Out of descriptors: stop accepting, log once for this shortage, resume on a timer.
    void PauseAccepting();
    // Reactor thread: closes the connections with the most queued output until the budget
    // holds again.
    void EnforceOutputBudget();
    // Reactor thread: after a burst of queued output has drained, returns freed heap to the
    // system.
    void TrimMemoryAfterBurst();
    // Any thread (the incoming budget's waker): room freed up; the reactor thread lets the
    // waiting connections read again.
    void ResumeReadersSoon();
    void ResumeReaders();

    ACE_SOCK_Acceptor m_acceptor;
    NetServerImpl* m_server;
    std::unordered_map<ClientService*, ClientServicePtr> m_connections;
    long m_timerId = -1;
    long m_pauseTimerId = -1;  // set while accepting is paused
    bool m_shortageLogged = false;  // the current descriptor shortage has been logged
    OutputBudget m_budget;
    std::atomic<bool> m_budgetCheckPending{false};
    std::size_t m_queuedPeak = 0;  // largest queued output since the last trim
    ACE_thread_t m_reactorThread{};
    std::atomic<bool> m_reactorThreadKnown{false};

    // Connections waiting for the reactor thread to watch their output; one notification
    // is outstanding at most, so the reactor's notification pipe never fills.
    std::mutex m_wakeMutex;
    std::vector<std::weak_ptr<ClientService>> m_wakeList;
    bool m_wakePending = false;

    std::shared_ptr<IncomingBudget> m_incoming;
    std::vector<std::weak_ptr<ClientService>> m_incomingWaiters;  // reactor thread
    std::atomic<bool> m_resumePending{false};
};
