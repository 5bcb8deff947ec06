// ClientAcceptor: the server's listening socket and its table of open connections.
//
// Runs on the reactor thread. Each accepted socket becomes a ClientService held in the
// connection table until its handle_close; the table is the reactor's reference to it. A
// failed accept (aborted connection) is logged and the acceptor keeps listening; with no
// descriptors left it stops watching the listening socket for a pause (a timer), logging
// when the shortage starts and then once a period with a count, instead of spinning on the
// ever-readable backlog. A periodic timer checks
// the output budget, closes connections past their login deadline and gives memory freed after
// a burst of output or a crowd of connections back to the system (each connection's own input
// timer is PacketLink's). The acceptor keeps the server-wide output budget: past it, the
// slowest readers are closed. It also keeps the budget for what the connections have received
// and not yet handled: a connection that finds no room in it stops reading and waits there in
// order; when the budget lets waiters in (on any thread) the reactor thread lets just those
// read again. While a connection waits, a hang-up watch sees its peer leave.
//
// The crowd before login is bounded: connections not yet logged in are kept in the order they
// came; past ConnectionLimits::maxBeforeLogin (or with no descriptor left) the oldest of them
// is closed once it has had a moment to log in, and each is closed once its loginDeadlineMs
// has passed. What was closed is logged
// as one summary a period, not a record a connection.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/Thread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "NetLink/HangupWatch.h"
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
    // Reactor thread: the connection waits for room and does not read its socket; its peer's
    // leaving closes it (PeerLeftWhileWaiting). Stop before it reads again or closes.
    void WatchForHangup(const ClientServicePtr& connection);
    void StopWatchingForHangup(ClientService* connection);
    // Reactor thread: the connection's CLIENT_CONNECT was accepted; it leaves the crowd before
    // login.
    void LoggedIn(ClientService* connection);
    // Connections taken in that have not logged in yet.
    std::size_t ConnectionsBeforeLogin() const { return m_beforeLogin; }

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
    // Takes one connection in; false when there is none to take (or accepting paused).
    bool AcceptOne(const ConnectionLimits& limits);
    // Out of descriptors (error: the failed accept's errno): stop accepting and resume on a
    // timer. The first pause of a shortage is logged at once, later ones are counted.
    void PauseAccepting(int error);
    // Housekeeping: logs the pauses counted since the last record, with their number; a whole
    // period without a pause ends the shortage.
    void SayLastingShortage();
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
    // Reactor thread: a connection taken in; it joins the crowd before login, closing the
    // oldest of it when it is full.
    void CountBeforeLogin(const ClientServicePtr& connection);
    // Reactor thread: closes the oldest connection that has not logged in, when it has had
    // time to; false when there is none such.
    bool CloseOldestBeforeLogin();
    // Reactor thread: closes the connections past their login deadline and logs what the
    // crowd before login cost since the last period.
    void EnforceLoginDeadline();
    void OnHangup(ACE_HANDLE socket);

    ACE_SOCK_Acceptor m_acceptor;
    NetServerImpl* m_server;
    std::unordered_map<ClientService*, ClientServicePtr> m_connections;
    long m_timerId = -1;
    long m_pauseTimerId = -1;       // set while accepting is paused
    bool m_shortageLogged = false;  // the current descriptor shortage has been logged
    std::size_t m_pausesUnsaid = 0;   // pauses of the shortage since its last record
    bool m_pausedThisPeriod = false;  // accepting paused since the last housekeeping run
    int m_shortageError = 0;          // errno of the latest accept that found no descriptor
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
    std::atomic<bool> m_resumePending{false};

    // Reactor thread: the waiting connections whose peers' leaving is watched, by socket.
    HangupWatch m_hangups;
    std::unordered_map<ACE_HANDLE, std::weak_ptr<ClientService>> m_watched;

    // Reactor thread: the crowd before login, oldest first (entries of connections that
    // logged in or closed are dropped when they come to the front), and how many it holds.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        std::weak_ptr<ClientService> connection;
    };
    std::deque<Arrival> m_arrivals;
    std::size_t m_beforeLogin = 0;
    std::size_t m_evictedBeforeLogin = 0;  // closed for the crowd since the last summary
    std::size_t m_connectionsPeak = 0;     // most connections open since the last trim
    std::size_t m_incomingPeakSeen = 0;    // most incoming memory held since the last trim
};
