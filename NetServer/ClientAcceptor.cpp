// ClientAcceptor: accepting connections, output wake-ups, the output budget and giving memory
// back after a burst.
//
// A failed accept never closes the listening socket. With the descriptor limit reached the
// pending connection stays in the backlog, which stays readable: the acceptor stops watching
// the socket and a one-shot timer watches it again, so the reactor does not spin on it, and
// the shortage is logged when it starts. A flood keeps the limit reached while connections come
// and go, so accepts succeed between the pauses: the shortage lasts until a whole housekeeping
// period passes without a pause, and meanwhile its pauses are counted and logged once a period
// with their number, never once a pause.
// Watching stops by clearing ACCEPT_MASK, not by suspending the handler: the epoll reactor
// re-arms a handler after every upcall that returns 0, whatever the upcall suspended, but
// it re-arms only the events still in its mask.
#include "NetServer/ClientAcceptor.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_errno.h>
#include <ace/Reactor.h>
#include <malloc.h>

#include <algorithm>
#include <climits>

#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerLog.h"

namespace {
constexpr int kLargestBacklog = 0x7FFFFFFF;
// Queued output above this counts as a burst whose memory is worth returning when it drains.
constexpr std::size_t kTrimAfterQueued = std::size_t(64) << 20;
// Queued output at or below this counts as drained.
constexpr std::size_t kDrainedQueued = std::size_t(4) << 20;
// A crowd of this many connections (each with its buffers) is worth returning the memory of
// once most of it has gone: the peak over this many times the connections still open.
constexpr std::size_t kTrimAfterConnections = 1000;
constexpr std::size_t kTrimWhenDownBy = 4;
// Incoming memory above this that has gone is worth returning too.
constexpr std::size_t kTrimAfterIncoming = std::size_t(64) << 20;
// A connection that has not logged in is closed for a newcomer only once it has had this long
// to do so: every program of the farm logs in within a few milliseconds of being taken in, so
// only a peer that holds back its connect is old enough; and a burst of real clients at the
// limit cannot close each other before any of them has been read.
constexpr auto kEvictableAfter = std::chrono::milliseconds(100);
// Connections taken in per turn of the reactor at most.
constexpr int kAcceptsPerTurn = 32;
// The act that tells the pause timer from the periodic one.
const int kPauseTimer = 1;
}  // namespace

ClientAcceptor::ClientAcceptor(NetServerImpl* server)
    : m_server(server),
      m_incoming(IncomingBudget::Create(ConnectionLimits().serverIncomingBytes)),
      m_hangups([this](ACE_HANDLE socket) { OnHangup(socket); }) {}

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
    m_incoming->SetWaker([this] { ResumeReadersSoon(); });
    if (!m_hangups.Open(reactor()))
        LogMessage(LM_ERROR, QStringLiteral("ClientAcceptor"),
                   QStringLiteral("Unable to watch waiting connections for their peers' leaving"));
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
    m_budget.SetLimit(limits.serverQueuedBytes);
    m_incoming->SetLimit(limits.serverIncomingBytes);
    // A burst of connects is taken in a few at a time, so that a client behind a crowd in the
    // backlog does not wait a turn of the reactor for each connection in front of it.
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken)
        if (!AcceptOne(limits)) break;
    return 0;
}

bool ClientAcceptor::AcceptOne(const ConnectionLimits& limits) {
    ClientServicePtr connection =
        std::make_shared<ClientService>(m_server, reactor(), this, limits);
    if (m_acceptor.accept(connection->peer(), nullptr, nullptr, 1) == -1) {
        const int error = ACE_OS::last_error();
        if (error == EWOULDBLOCK || error == EAGAIN) return false;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // A descriptor held by somebody who has not logged in goes to the newcomer, so that
            // a crowd that never logs in cannot keep real clients in the backlog.
            if (CloseOldestBeforeLogin()) return true;
            PauseAccepting(error);
            return false;
        }
        // An aborted handshake: this connection is lost, the acceptor is not.
        ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("Failed to acceptclient connection")));
        return true;
    }
    m_connections.emplace(connection.get(), connection);
    if (connection->open() == -1) {
        connection->handle_close(ACE_INVALID_HANDLE, 0);
        return true;
    }
    CountBeforeLogin(connection);
    return true;
}

void ClientAcceptor::CountBeforeLogin(const ClientServicePtr& connection) {
    connection->SetCountedBeforeLogin(true);
    ++m_beforeLogin;
    m_arrivals.push_back(Arrival{std::chrono::steady_clock::now(), connection});
    const std::size_t most =
        m_server ? m_server->Limits().maxBeforeLogin : ConnectionLimits().maxBeforeLogin;
    while (m_beforeLogin > most && CloseOldestBeforeLogin()) ++m_evictedBeforeLogin;
}

void ClientAcceptor::LoggedIn(ClientService* connection) {
    if (!connection->CountedBeforeLogin()) return;
    connection->SetCountedBeforeLogin(false);
    --m_beforeLogin;
}

bool ClientAcceptor::CloseOldestBeforeLogin() {
    const auto evictable = std::chrono::steady_clock::now() - kEvictableAfter;
    while (!m_arrivals.empty()) {
        const ClientServicePtr oldest = m_arrivals.front().connection.lock();
        if (oldest && oldest->CountedBeforeLogin() && m_arrivals.front().at > evictable)
            return false;
        m_arrivals.pop_front();
        if (!oldest || !oldest->CountedBeforeLogin()) continue;
        oldest->CloseBeforeLogin();
        return true;
    }
    return false;
}

void ClientAcceptor::EnforceLoginDeadline() {
    const ConnectionLimits limits = m_server ? m_server->Limits() : ConnectionLimits();
    const auto due =
        std::chrono::steady_clock::now() - std::chrono::milliseconds(limits.loginDeadlineMs);
    // A crowd over the limit that was too young to close when it came is closed now.
    while (m_beforeLogin > limits.maxBeforeLogin && CloseOldestBeforeLogin())
        ++m_evictedBeforeLogin;
    std::size_t late = 0;
    while (!m_arrivals.empty()) {
        const Arrival& front = m_arrivals.front();
        const ClientServicePtr oldest = front.connection.lock();
        if (oldest && oldest->CountedBeforeLogin() && front.at > due) break;
        m_arrivals.pop_front();
        if (!oldest || !oldest->CountedBeforeLogin()) continue;
        oldest->CloseBeforeLogin();
        ++late;
    }
    if (late > 0)
        LogMessage(LM_WARNING, QStringLiteral("ClientAcceptor"),
                   QStringLiteral("Closed %1 connections that did not log in within %2 ms")
                       .arg(late)
                       .arg(limits.loginDeadlineMs));
    if (m_evictedBeforeLogin > 0)
        LogMessage(LM_WARNING, QStringLiteral("ClientAcceptor"),
                   QStringLiteral("Closed %1 connections that had not logged in, the oldest of "
                                  "more than %2 waiting to log in (or of all when no descriptor "
                                  "was left)")
                       .arg(m_evictedBeforeLogin)
                       .arg(limits.maxBeforeLogin));
    m_evictedBeforeLogin = 0;
}

void ClientAcceptor::PauseAccepting(int error) {
    m_pausedThisPeriod = true;
    m_shortageError = error;
    if (m_shortageLogged) {
        ++m_pausesUnsaid;
    } else {
        ACE_OS::last_error(error);
        ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("Failed to acceptclient connection")));
        LogMessage(LM_WARNING, QStringLiteral("ClientAcceptor"),
                   QStringLiteral("No descriptors left - accepting paused, retrying every %1 ms")
                       .arg(m_acceptPauseMs));
        m_shortageLogged = true;
    }
    if (m_pauseTimerId != -1) return;
    m_pauseTimerId =
        reactor()->schedule_timer(this, &kPauseTimer, ACE_Time_Value(0, m_acceptPauseMs * 1000));
    // Without a timer to watch again, keep watching (and retrying) rather than go deaf.
    if (m_pauseTimerId != -1) reactor()->cancel_wakeup(this, ACE_Event_Handler::ACCEPT_MASK);
}

int ClientAcceptor::handle_timeout(const ACE_Time_Value&, const void* act) {
    if (act == &kPauseTimer) {
        m_pauseTimerId = -1;
        reactor()->schedule_wakeup(this, ACE_Event_Handler::ACCEPT_MASK);
        return 0;
    }
    if (m_budget.Exceeded()) EnforceOutputBudget();
    SayLastingShortage();
    EnforceLoginDeadline();
    TrimMemoryAfterBurst();
    return 0;
}

void ClientAcceptor::SayLastingShortage() {
    if (m_pausesUnsaid > 0) {
        const int pauses = static_cast<int>(std::min<std::size_t>(m_pausesUnsaid, INT_MAX));
        ACE_OS::last_error(m_shortageError);
        ACE_ERROR((LM_ERROR, ACE_TEXT("%p - %d more times since the last record\n"),
                   ACE_TEXT("Failed to acceptclient connection"), pauses));
        LogMessage(LM_WARNING, QStringLiteral("ClientAcceptor"),
                   QStringLiteral("No descriptors left - accepting paused %1 more times since the "
                                  "last record, retrying every %2 ms")
                       .arg(pauses)
                       .arg(m_acceptPauseMs));
        m_pausesUnsaid = 0;
    } else if (!m_pausedThisPeriod) {
        m_shortageLogged = false;  // over: the next shortage is said at once
    }
    m_pausedThisPeriod = false;
}

void ClientAcceptor::CheckOutputBudgetSoon() {
    if (m_budgetCheckPending.exchange(true)) return;
    reactor()->notify(this, ACE_Event_Handler::EXCEPT_MASK);
}

void ClientAcceptor::EnforceOutputBudget() {
    m_budgetCheckPending = false;
    while (m_budget.Exceeded()) {
        ClientServicePtr slowest;
        std::size_t most = 0;
        for (const auto& entry : m_connections) {
            const std::size_t queued = entry.second->QueuedBytes();
            if (queued > most) {
                most = queued;
                slowest = entry.second;
            }
        }
        if (!slowest) return;
        const QString name = slowest->Name();
        LogMessage(LM_WARNING, name.isEmpty() ? slowest->Address() : name,
                   QStringLiteral("Server output over %1 bytes - closing the slowest reader "
                                  "(%2 bytes queued)")
                       .arg(m_budget.Limit())
                       .arg(most));
        slowest->ResetLink();
    }
}

void ClientAcceptor::TrimMemoryAfterBurst() {
    const std::size_t queued = m_budget.Queued();
    const std::size_t open = m_connections.size();
    const std::size_t incoming = m_incoming->Held();
    m_queuedPeak = std::max(m_queuedPeak, queued);
    m_connectionsPeak = std::max(m_connectionsPeak, open);
    m_incomingPeakSeen = std::max(m_incomingPeakSeen, incoming);
    const bool outputDrained = m_queuedPeak >= kTrimAfterQueued && queued <= kDrainedQueued;
    const bool crowdGone =
        m_connectionsPeak >= kTrimAfterConnections && open * kTrimWhenDownBy <= m_connectionsPeak;
    const bool incomingGone = m_incomingPeakSeen >= kTrimAfterIncoming &&
                              incoming * kTrimWhenDownBy <= m_incomingPeakSeen;
    if (!outputDrained && !crowdGone && !incomingGone) return;
    // Output blocks and input buffers are freed as they go, but glibc keeps the freed pages of
    // its arenas; hand them back so that the server's footprint follows its load.
    malloc_trim(0);
    m_queuedPeak = queued;
    m_connectionsPeak = open;
    m_incomingPeakSeen = incoming;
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

void ClientAcceptor::WatchForHangup(const ClientServicePtr& connection) {
    const ACE_HANDLE socket = connection->get_handle();
    if (!m_watched.emplace(socket, connection).second) return;
    m_hangups.Watch(socket);
}

void ClientAcceptor::StopWatchingForHangup(ClientService* connection) {
    const ACE_HANDLE socket = connection->get_handle();
    auto found = m_watched.find(socket);
    if (found == m_watched.end()) return;
    m_watched.erase(found);
    m_hangups.Forget(socket);
}

void ClientAcceptor::OnHangup(ACE_HANDLE socket) {
    auto found = m_watched.find(socket);
    if (found == m_watched.end()) return;
    const ClientServicePtr connection = found->second.lock();
    m_watched.erase(found);
    if (connection) connection->PeerLeftWhileWaiting();
}

void ClientAcceptor::ResumeReadersSoon() {
    if (m_resumePending.exchange(true)) return;
    reactor()->notify(this, ACE_Event_Handler::EXCEPT_MASK);
}

void ClientAcceptor::ResumeReaders() {
    // Only those let in, in their order; each has its room set aside.
    for (const auto& weak : m_incoming->TakeReady())
        if (auto connection = std::static_pointer_cast<ClientService>(weak.lock()))
            connection->ResumeReading();
}

int ClientAcceptor::handle_exception(ACE_HANDLE) {
    if (m_budgetCheckPending) EnforceOutputBudget();
    if (m_resumePending.exchange(false)) ResumeReaders();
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
    LoggedIn(connection);  // out of the crowd before login, if it was in it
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
    // Claims that outlive the acceptor (work still on a store lane) must not wake it.
    m_incoming->SetWaker(nullptr);
    m_hangups.Close();
    if (m_acceptor.get_handle() == ACE_INVALID_HANDLE) return;
    if (reactor()) {
        if (m_timerId != -1) reactor()->cancel_timer(m_timerId);
        m_timerId = -1;
        if (m_pauseTimerId != -1) reactor()->cancel_timer(m_pauseTimerId);
        m_pauseTimerId = -1;
        reactor()->remove_handler(this,
                                  ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
        reactor()->purge_pending_notifications(this);
    }
    m_acceptor.close();
}
