// The client, console and agent end of one link.
//
// Design: blocking POSIX socket, one reader thread, one callback thread and (for agents) one
// command thread. The reader never runs user code, so it can always hand blocking callers
// their answers; the callback thread runs user code in wire order and is the only thread that
// may block on user code. Waiting callers use one condition variable with predicates; closing
// the socket (shutdown) wakes the reader.
#include "ConnectionImpl.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <QDebug>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "EventDecoding.h"
#include "ResourceReceipt.h"
#include "TaskRecord.h"
#include "fhnr/Agent.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Monitor.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

namespace fhnr {

namespace {

using Clock = std::chrono::steady_clock;

// Limits one read, not one packet: the framer puts a bigger packet together from several reads.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kCancelRepeat = std::chrono::seconds(1);

// A deadline already passed gives 0, not a negative number, because poll takes a negative time as
// "wait for ever". With 5 ms overdue, poll therefore looks once and returns.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Connects a socket to one address within the deadline. -1 with *timedOut on time-out, or
// with *refused when the host answered that nothing listens on the port.
int ConnectWithin(const sockaddr* addr, socklen_t len, Clock::time_point deadline, bool* timedOut,
                  bool* refused) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait happens in poll,
    // where the deadline can limit it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, addr, len) == 0) return fd;
    // A refusal is kept in the flag across calls, so it is still known if a later address fails
    // for another reason.
    if (errno != EINPROGRESS) {
        *refused = *refused || errno == ECONNREFUSED;
        ::close(fd);
        return -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    for (;;) {
        // The remaining time is worked out anew on each turn, so interrupting signals cannot
        // stretch the wait past the deadline.
        const int r = ::poll(&pfd, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) *timedOut = true;
        if (r <= 0) {
            ::close(fd);
            return -1;
        }
        break;
    }
    int soError = 0;
    socklen_t soLen = sizeof soError;
    // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0 || soError != 0) {
        *refused = *refused || soError == ECONNREFUSED;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes a packet's header and payload with one call where the socket takes it all: the
// connection sends without delay (TCP_NODELAY), so two calls would make two segments and wake
// the reading peer twice for every small report.
bool WriteAllGathered(int fd, const char* head, std::size_t headSize, const char* data,
                      std::size_t size) {
    // iovec has no const form; sendmsg only reads from these buffers.
    iovec parts[2] = {{const_cast<char*>(head), headSize}, {const_cast<char*>(data), size}};
    iovec* part = parts;
    int count = size > 0 ? 2 : 1;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // Without MSG_NOSIGNAL, writing to a link the peer has closed would raise SIGPIPE and by
        // default end the process.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Skip what went out: whole parts, then the front of a part written in half.
        std::size_t written = static_cast<std::size_t>(n);
        // With parts of 10 and 100 bytes and 30 written, the first part is passed over, which
        // leaves 20. The second part then starts 20 bytes further on and has 80 left for the next
        // call.
        while (count > 0 && written >= part->iov_len) {
            written -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + written;
            part->iov_len -= written;
        }
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    return WriteAllGathered(fd, data, size, nullptr, 0);
}

// Reads exactly size bytes before the deadline (fd is blocking; poll bounds each wait).
bool ReadExactly(int fd, char* out, std::size_t size, Clock::time_point deadline, bool* timedOut) {
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        // Only a time-out sets the flag. An error or a stream that ends early returns false
        // without it, so the caller can tell the two apart.
        if (r == 0) *timedOut = true;
        if (r <= 0) return false;
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// For these kinds the server's flush answer marks the end and OnPacket removes the expectation.
// The other kinds end with a terminator record, which OnTaskDetails looks for.
bool IsFlushAnswered(ConnectionImpl::Expect kind) {
    return kind == ConnectionImpl::Expect::SingleTask ||
           kind == ConnectionImpl::Expect::SessionResults || kind == ConnectionImpl::Expect::Probe;
}

// Any other status, an empty one included, counts as active.
bool IsFinished(const QString& status) {
    return status == u"Completed" || status == u"Failed" || status == u"Cancelled";
}

}  // namespace

// --- opening and closing ------------------------------------------------------------------

ConnectionImpl::ConnectionImpl(int fd, const QString& host, unsigned short port)
    : fd_(fd), host_(host), port_(port) {}

ConnectionImpl::~ConnectionImpl() {
    // Only reached when every thread has let go (or never started); a thread object can still
    // be joinable only if it is the one running this destructor.
    for (std::thread* t : {&reader_, &callbacks_, &command_}) {
        if (!t->joinable()) continue;
        // A thread cannot join itself, so the one running this destructor is let go and ends by
        // itself.
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
    // Close sets fd_ to -1 after closing it, so the descriptor is not closed a second time here.
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<ConnectionImpl> ConnectionImpl::Open(const QString& host, unsigned short port,
                                                     int timeoutMs, const QString& peerName,
                                                     Error* error) {
    // One deadline covers all connection attempts and the wait for the server's answer. A negative
    // time-out counts as 0. The error is set to ConnectFailed first, so a path that returns
    // without naming its own reason reports that one.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    *error = Connection::ConnectFailed;
    if (host.isEmpty() || port == 0) return nullptr;

    addrinfo hints{};
    // Only IPv4 is looked up, so an IPv6 literal fails here and is then told apart from an unknown
    // name.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray name = host.toUtf8();
    if (::getaddrinfo(name.constData(), QByteArray::number(port).constData(), &hints, &found) != 0 ||
        !found) {
        *error = Connection::IsIPv6Address(host) ? Connection::AddressNotSupported
                                                 : Connection::HostNotFound;
        return nullptr;
    }
    int fd = -1;
    bool timedOut = false;
    bool refused = false;
    // Addresses are tried in turn while time is left. A refusal moves on to the next one, while a
    // time-out ends the search because the deadline is shared.
    for (addrinfo* a = found; a && fd < 0 && !timedOut; a = a->ai_next)
        fd = ConnectWithin(a->ai_addr, a->ai_addrlen, deadline, &timedOut, &refused);
    ::freeaddrinfo(found);
    // A time-out wins over a refusal: if the first address refused and the second ran out of time,
    // the caller gets TimedOut.
    if (fd < 0) {
        *error = timedOut ? Connection::TimedOut
                 : refused ? Connection::ConnectionRefused
                           : Connection::ConnectFailed;
        return nullptr;
    }

    // Blocking from here on; a peer that stops reading fails a send after the stall time
    // instead of holding the sender forever.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval stall{kStallMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);

    // The greeting is exchanged before the reader thread exists, so nothing else reads from the
    // socket. Exactly one header is read: whatever the server sends right behind its answer stays
    // in the socket for the reader.
    const QByteArray hello = MakePacket(CLIENT_CONNECT, Uuid(), Uuid(), 0, EncodeText(peerName)).ToBytes();
    std::uint8_t reply[PacketHeader::kSize];
    if (!WriteAll(fd, hello.constData(), static_cast<std::size_t>(hello.size())) ||
        !ReadExactly(fd, reinterpret_cast<char*>(reply), sizeof reply, deadline, &timedOut)) {
        ::close(fd);
        *error = timedOut ? Connection::TimedOut : Connection::ConnectFailed;
        return nullptr;
    }
    const PacketHeader answer = PacketHeader::Parse(reply);
    // Both valid answers have no payload. Anything else means the peer does not speak this
    // protocol, and the error set at the start stands.
    if (answer.dataLength != 0 ||
        (answer.messageID != CLIENT_CONNECT_ACCEPTED && answer.messageID != CLIENT_CONNECT_REFUSED)) {
        ::close(fd);
        return nullptr;
    }
    if (answer.messageID == CLIENT_CONNECT_REFUSED) {
        ::close(fd);
        *error = Connection::IncompatibleVersion;
        return nullptr;
    }
    *error = Connection::NoError;
    // Start calls shared_from_this, so a shared pointer must own the object before that call.
    std::shared_ptr<ConnectionImpl> impl(new ConnectionImpl(fd, host, port));
    impl->Start();
    return impl;
}

// Each thread holds a shared pointer, so the object outlives both loops. They end through Close or
// when the link is lost, not by dropping references.
void ConnectionImpl::Start() {
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->ReaderLoop(); });
    callbacks_ = std::thread([self] { self->CallbackLoop(); });
}

void ConnectionImpl::ShutdownSocket() {
    // Not under sendMutex_: a sender blocked in send() must not delay the shutdown that
    // fails it.
    std::lock_guard<std::mutex> lock(fdMutex_);
    // Set before the shutdown, so a sender that gets its turn later fails without touching the
    // socket.
    sendBroken_ = true;
    // The descriptor is shut down but not closed: the reader may be polling it, and a closed
    // number could be given to another file in the meantime.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Ends the link in a fixed order: forget the monitors, shut the socket, wait for the threads, and
// only then close the descriptor they use. A further call returns at once. When called from a
// callback it cannot wait for that callback, so the thread is left to end by itself.
void ConnectionImpl::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closedByOwner_) return;
        closedByOwner_ = true;
        serverMonitor_ = nullptr;
        sessionMonitors_.clear();
        // The callback thread wakes only for a queued event, so one is added. It then finds
        // closedByOwner_ set and leaves without reporting a loss.
        events_.push_back(Event{Event::Lost, Packet(), false});
        cv_.notify_all();
    }
    ShutdownSocket();
    if (reader_.joinable()) reader_.join();  // the reader never runs user code
    if (callbacks_.joinable()) {
        if (OnCallbackThread())
            callbacks_.detach();  // the running callback is the last one
        else
            callbacks_.join();
    }
    // Senders use fd_ under sendMutex_ and ShutdownSocket uses it under fdMutex_, so both are
    // needed to change it. sendMutex_ is always taken before mutex_ or fdMutex_; the opposite
    // order could deadlock.
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    std::lock_guard<std::mutex> fdLock(fdMutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ConnectionImpl::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed send does not show here at once: linkEnded_ is set when the reader notices the
    // shutdown.
    return !linkEnded_ && !closedByOwner_;
}

bool ConnectionImpl::OnCallbackThread() const {
    return callbackThreadId_.load() == std::this_thread::get_id();
}

// Lets the caller delete a monitor or agent after taking it out: once this returns, no callback is
// still inside it. On the callback thread itself it returns at once, since waiting there for the
// running callback would never end.
void ConnectionImpl::WaitForNoCallback(std::unique_lock<std::mutex>& lock) {
    if (OnCallbackThread()) return;
    cv_.wait(lock, [this] { return !inCallback_; });
}

void ConnectionImpl::Log(const QString& message) {
    // Reported through the monitor only from the callback thread (where its calls belong, and
    // guarded like every other callback); elsewhere straight to the Qt debug output.
    Connection::ServerMonitor* monitor = nullptr;
    if (OnCallbackThread()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closedByOwner_ && serverMonitor_) {
            monitor = serverMonitor_;
            inCallback_ = true;
        }
    }
    if (!monitor) {
        qDebug().noquote() << "FHNetConnect:" << message;
        return;
    }
    // Called without the lock, so the monitor may call back into the connection. inCallback_ makes
    // other threads wait before they let go of the monitor.
    monitor->LogMessage(message);
    std::lock_guard<std::mutex> lock(mutex_);
    inCallback_ = false;
    cv_.notify_all();
}

// --- sending ------------------------------------------------------------------------------

bool ConnectionImpl::SendLocked(const PacketHeader& header, const char* data, std::size_t size) {
    // The caller holds sendMutex_, which keeps a header and its payload together on the wire when
    // several threads send. Once the link is broken, each later send fails here.
    if (sendBroken_ || fd_ < 0) return false;
    std::uint8_t head[PacketHeader::kSize];
    header.Serialize(head);
    if (WriteAllGathered(fd_, reinterpret_cast<const char*>(head), sizeof head, data, size))
        return true;
    // A half-written packet leaves the stream unusable: end the link.
    sendBroken_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown wakes the reader, which then runs EndLink and so releases the callers still
    // waiting for answers.
    return false;
}

bool ConnectionImpl::SendPayload(std::uint32_t code, const Uuid& session, const Uuid& task,
                                 std::uint32_t parameter, const char* data, std::size_t size) {
    PacketHeader header(code);
    header.sessionID = session;
    header.taskID = task;
    header.parameter = parameter;
    header.dataLength = static_cast<std::uint32_t>(size);
    // The payload is written straight from the caller's memory, which must stay valid until this
    // returns.
    std::lock_guard<std::mutex> lock(sendMutex_);
    return SendLocked(header, data, size);
}

bool ConnectionImpl::Send(std::uint32_t code, const Uuid& session, const Uuid& task,
                          std::uint32_t parameter, const QByteArray& payload) {
    return SendPayload(code, session, task, parameter, payload.constData(),
                       static_cast<std::size_t>(payload.size()));
}

bool ConnectionImpl::SendCommandString(const QString& command) {
    return Send(CLIENT_CMD_STRING, Uuid(), Uuid(), 0, EncodeText(command));
}

// --- monitors -----------------------------------------------------------------------------

void ConnectionImpl::UpdateFlagsLocked() {
    // The caller holds sendMutex_, which also guards sentFlags_. The flags wanted now are worked
    // out from the monitors present, and only the difference from what was sent before goes out.
    std::uint32_t wanted = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closedByOwner_) return;
        if (serverMonitor_) wanted |= MONITOR_FLAG_TASK | MONITOR_FLAG_SERVER;
        for (const auto& entry : sessionMonitors_)
            if (entry.second.second) wanted |= MONITOR_FLAG_TASK;
    }
    // With one session monitor, TASK has been sent. Adding a server monitor then sends only
    // SERVER; removing it again clears only SERVER, as the session monitor still needs TASK.
    const std::uint32_t add = wanted & ~sentFlags_;
    const std::uint32_t remove = sentFlags_ & ~wanted;
    auto send = [this](std::uint32_t code, std::uint32_t flags) {
        const QByteArray value = EncodeValue(flags);
        PacketHeader header(code);
        header.dataLength = static_cast<std::uint32_t>(value.size());
        return SendLocked(header, value.constData(), static_cast<std::size_t>(value.size()));
    };
    // The record changes only after a successful send, so it holds what the server was really
    // told.
    if (add && send(CLIENT_MONITOR_SETFLAGS, add)) sentFlags_ |= add;
    if (remove && send(CLIENT_MONITOR_CLEARFLAGS, remove)) sentFlags_ &= ~remove;
}

void ConnectionImpl::SetServerMonitor(Connection::ServerMonitor* monitor) {
    {
        // Held over both the change of pointer and the flag packets. Two threads changing monitors
        // would otherwise be able to send their flags in the wrong order and leave the server with
        // the older choice.
        std::lock_guard<std::mutex> sendLock(sendMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!closedByOwner_) serverMonitor_ = monitor;
        }
        UpdateFlagsLocked();
    }
    // sendMutex_ is released by now: the callback waited for here may itself want to send, and
    // would then never finish.
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForNoCallback(lock);
}

void ConnectionImpl::SetSessionMonitor(ServerSession* proxy, const Uuid& session, Monitor* monitor) {
    {
        std::lock_guard<std::mutex> sendLock(sendMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The map is keyed by proxy, not by session, so several ServerSession objects for one
            // session can each have a monitor.
            if (!monitor)
                sessionMonitors_.erase(proxy);
            else if (!closedByOwner_)
                sessionMonitors_[proxy] = {session, monitor};
        }
        UpdateFlagsLocked();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForNoCallback(lock);
}

Monitor* ConnectionImpl::SessionMonitor(const ServerSession* proxy) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessionMonitors_.find(const_cast<ServerSession*>(proxy));
    return it == sessionMonitors_.end() ? nullptr : it->second.second;
}

// --- requests with tracked answers --------------------------------------------------------

bool ConnectionImpl::RequestTaskList(Expect kind, const Uuid& task) {
    // Holding sendMutex_ from the queue entry to the last packet keeps expectations_ in the order
    // of the requests on the wire. Answers carry no request number; they are matched to the front
    // of that queue.
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entered before sending, because the answer may reach the reader before the send has
        // returned.
        expectations_.push_back({kind, nextToken_++});
    }
    PacketHeader list(CLIENT_CMD_REQTASKLIST);
    list.taskID = task;
    // A failed send means that the link is over, so the expectation left in the queue can no
    // longer be matched wrongly.
    if (!SendLocked(list, nullptr, 0)) return false;
    if (!IsFlushAnswered(kind)) return true;
    // A single task's answer may be nothing at all: the flush marks its end.
    const QByteArray flush = EncodeText(QStringLiteral("ConnectionFlush"));
    PacketHeader command(CLIENT_CMD_STRING);
    command.dataLength = static_cast<std::uint32_t>(flush.size());
    return SendLocked(command, flush.constData(), static_cast<std::size_t>(flush.size()));
}

// Queues and sends under one lock like RequestTaskList. The results arrive as ordinary task
// results; until the flush answer comes, the details records sent along with them are kept from
// the server monitor.
bool ConnectionImpl::RequestSessionResults(const Uuid& session) {
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expectations_.push_back({Expect::SessionResults, nextToken_++});
    }
    PacketHeader request(CLIENT_CMD_REQSESSIONRESULTS);
    request.sessionID = session;
    if (!SendLocked(request, nullptr, 0)) return false;
    const QByteArray flush = EncodeText(QStringLiteral("ConnectionFlush"));
    PacketHeader command(CLIENT_CMD_STRING);
    command.dataLength = static_cast<std::uint32_t>(flush.size());
    return SendLocked(command, flush.constData(), static_cast<std::size_t>(flush.size()));
}

// Returns 1 when the flush answer carries kFlushStored, -1 when it carries another value, and 0
// when no answer came in time or the link ended.
int ConnectionImpl::Probe(int timeoutMs) {
    std::uint64_t token = 0;
    {
        std::lock_guard<std::mutex> sendLock(sendMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The token ties this caller to its own answer, so several threads can probe at once.
            token = nextToken_++;
            expectations_.push_back({Expect::Probe, token});
        }
        const QByteArray flush = EncodeText(QStringLiteral("ConnectionFlush"));
        PacketHeader command(CLIENT_CMD_STRING);
        command.dataLength = static_cast<std::uint32_t>(flush.size());
        if (!SendLocked(command, flush.constData(), static_cast<std::size_t>(flush.size())))
            return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return probesAnswered_.count(token) || linkEnded_ || closedByOwner_;
    });
    const auto answer = probesAnswered_.find(token);
    // The answer is looked for before the state of the link matters, so one that came just before
    // the link ended still counts.
    if (answer == probesAnswered_.end()) return 0;
    const bool stored = answer->second;
    probesAnswered_.erase(answer);
    return stored ? 1 : -1;
}

// Returns 0 with the data, -1 when the link is over or the request could not be sent, and -2 when
// the time ran out. The waiter is shared with the reader, which fills it in OnPacket under mutex_.
int ConnectionImpl::FetchResult(const Uuid& session, const Uuid& task, unsigned index,
                                QByteArray* data, int timeoutMs) {
    auto waiter = std::make_shared<FetchWaiter>();
    waiter->session = session;
    waiter->task = task;
    waiter->index = index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (linkEnded_ || closedByOwner_) return -1;
        // Entered before the request goes out, or a quick answer would find no waiter and go to
        // the monitors instead.
        fetchWaiters_.push_back(waiter);
    }
    const bool sent = Send(CLIENT_CMD_REQTASKRESULT, session, task, index);
    std::unique_lock<std::mutex> lock(mutex_);
    if (sent) {
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return waiter->done || linkEnded_ || closedByOwner_; });
    }
    // Removed on each outcome. A result that arrives after a time-out finds no waiter and is
    // delivered to the monitors like any other.
    fetchWaiters_.remove(waiter);
    if (waiter->done) {
        *data = std::move(waiter->data);
        return 0;
    }
    return (linkEnded_ || closedByOwner_ || !sent) ? -1 : -2;
}

// --- reader -------------------------------------------------------------------------------

void ConnectionImpl::ReaderLoop() {
    PacketFramer framer;
    std::vector<char> buffer(kReadChunk);
    std::vector<Packet> packets;
    QString reason;
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        // Between packets silence is normal and the wait has no limit. Inside a packet each pause
        // may last at most kStallMs; the limit starts again with each read, so a slow but steady
        // transfer goes on.
        const int r = ::poll(&pfd, 1, framer.MidPacket() ? kStallMs : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            reason = QStringLiteral("peer stalled in the middle of a packet");
            break;
        }
        if (r < 0) {
            reason = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            reason = QStringLiteral("connection closed by the peer");
            break;
        }
        if (n < 0) {
            reason = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        // One read can complete several packets, or none. The vector is reused, so it must be
        // emptied before each feed.
        packets.clear();
        // The gate takes every byte it is offered, so the framer always takes the whole read.
        if (!framer.Feed(buffer.data(), static_cast<std::size_t>(n), &packets, this, nullptr)) {
            reason = QStringLiteral("framing error: ") + framer.Error();
            break;
        }
        bool keep = true;
        for (Packet& packet : packets) {
            // Packets are handled in wire order, and the first bad one ends the link. Those behind
            // it in the same read are dropped.
            if (!OnPacket(std::move(packet))) {
                keep = false;
                break;
            }
        }
        if (!keep) {
            reason = QStringLiteral("malformed packet");
            break;
        }
    }
    // A payload cut off here goes before anyone hears of the end: a resource file half
    // written is removed by then.
    framer = PacketFramer();
    arrivingResource_.reset();
    // Each way out of the loop comes through here, so waiting callers are released whatever ended
    // the link.
    EndLink(reason);
}

// Decides how a packet's payload is taken in. Resource data goes piece by piece to a receipt,
// which the packet carries along in hold until FinishResource; other payloads are buffered whole.
PacketFramer::Take ConnectionImpl::AtHeader(const PacketHeader& header,
                                            std::shared_ptr<void>* hold) {
    if (header.messageID != AGENT_CMD_SETRESOURCEDATA) return PacketFramer::Take::Buffer;
    // The link owns the receipt, so a shared pointer inside the receipt's function would form a
    // cycle. The weak one finds no link, and so no request, once the link is gone.
    std::weak_ptr<ConnectionImpl> self = weak_from_this();
    arrivingResource_ =
        std::make_shared<ResourceReceipt>(header, [self](const Uuid& session, const QString& name) {
            auto link = self.lock();
            return link ? link->ClaimResource(session, name) : nullptr;
        });
    *hold = arrivingResource_;
    return PacketFramer::Take::Stream;
}

std::size_t ConnectionImpl::TakeStreamed(const char* data, std::size_t size) {
    // AtHeader has made the receipt before any streamed byte comes here.
    arrivingResource_->Take(data, size);
    return size;
}

// Gives arriving data to the oldest request of that name that nothing has answered yet, so two
// requests for one name are served in the order they were made. A request with a null session
// takes the name from any session; otherwise the sessions must match.
std::shared_ptr<ResourceRequest> ConnectionImpl::ClaimResource(const Uuid& session,
                                                               const QString& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& request : resourceRequests_) {
        if (request->arriving || request->done || request->name != name) continue;
        if (!request->session.isNull() && request->session != session) continue;
        // Keeps a second packet from claiming the same request, and tells RequestResource to stop
        // counting its time-out.
        request->arriving = true;
        cv_.notify_all();
        return request;
    }
    return nullptr;
}

// Returns true when the data belonged to a request and has been handed over. On false the payload
// is back in the packet, which then goes through OnPacket like a buffered one.
bool ConnectionImpl::FinishResource(Packet* packet) {
    auto receipt = std::static_pointer_cast<ResourceReceipt>(packet->hold);
    packet->hold.reset();
    // Packets are handled after the whole read was framed, so the header of a following resource
    // may already have put its own receipt here. That one must stay.
    if (arrivingResource_ == receipt) arrivingResource_.reset();
    const std::shared_ptr<ResourceRequest> request = receipt->Request();
    if (!request) {
        packet->payload = receipt->TakePayload();
        packet->payloadStreamed = false;
        return false;
    }
    // The file is completed (renamed into place) before the lock: no disk work under it.
    QByteArray data;
    std::uint64_t size = 0;
    const unsigned result = receipt->Finish(&data, &size);
    // The waiting thread reads these fields under the same mutex once done is set, so it sees them
    // all or none.
    std::lock_guard<std::mutex> lock(mutex_);
    request->result = result;
    request->data = std::move(data);
    request->size = size;
    request->done = true;
    cv_.notify_all();
    return true;
}

void ConnectionImpl::EndLink(const QString& reason) {
    ShutdownSocket();  // before anyone hears of the end, so sends fail from then on
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        linkEnded_ = true;
        // An end that the owner asked for, by Close or StopAgent, is not logged.
        report = !closedByOwner_ && !stopRequested_;
        // Queued behind the packets already received, so on a lost link the monitors get those
        // first and ConnectionLost last.
        events_.push_back(Event{Event::Lost, Packet(), false});
        cv_.notify_all();
    }
    if (report) qDebug().noquote() << "FHNetConnect: link to" << host_ << port_ << "ended:" << reason;
}

// Runs on the reader thread, so it must not call user code: it either answers a waiting caller or
// queues the packet for another thread. False ends the link.
bool ConnectionImpl::OnPacket(Packet&& packet) {
    const std::uint32_t code = packet.header.messageID;
    if (packet.payloadStreamed && code == AGENT_CMD_SETRESOURCEDATA && FinishResource(&packet))
        return true;
    // Codes of unknown form are not checked but let through as events. For known codes the payload
    // is checked here, before the decoding further on.
    if (!packet.payloadSkipped && FormOf(code) != PayloadForm::Unknown &&
        !PayloadFitsForm(code, packet.payload)) {
        qWarning().noquote() << "FHNetConnect: payload of" << MessageName(code)
                             << "does not fit its form; closing the link";
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    switch (code) {
        // Nothing waits for these, so they stop here and reach no monitor.
        case CLIENT_CONNECT_ACCEPTED:
        case CLIENT_CONNECT_REFUSED:
        case CLIENT_DISCONNECT_ACK:
        case AGENT_CMD_TASKCOMPLETEDACK:
        case INFO_AGENT_NUMBERS:
            return true;
        case INFO_CONNECTION_FLUSH: {
            // Only the front entry can be meant. If it is a list request, which ends by a
            // terminator, the flush answer leaves it alone.
            if (!expectations_.empty() && IsFlushAnswered(expectations_.front().kind)) {
                const Expectation done = expectations_.front();
                expectations_.pop_front();
                if (done.kind == Expect::Probe)
                    probesAnswered_[done.token] = packet.header.parameter == kFlushStored;
                cv_.notify_all();
            }
            return true;
        }
        case INFO_TASK_DETAILS:
            // OnTaskDetails takes mutex_ itself after decoding the record, and a thread cannot
            // lock it twice.
            lock.unlock();
            return OnTaskDetails(std::move(packet));
        case STATUS_TASK_RESULT: {
            // One result satisfies one waiter and then does not go to the monitors. Two callers
            // fetching the same result have each sent a request, so each needs an answer of its
            // own.
            for (auto& waiter : fetchWaiters_) {
                if (!waiter->done && waiter->task == packet.header.taskID &&
                    waiter->session == packet.header.sessionID &&
                    waiter->index == packet.header.parameter) {
                    waiter->done = true;
                    waiter->data = std::move(packet.payload);
                    cv_.notify_all();
                    return true;
                }
            }
            break;
        }
        case AGENT_CMD_SETRESOURCEDATA:
            // Unasked-for (no request claimed it): in order with session data, unless a task
            // is running (then it must not wait behind the task).
            if (executing_ && agent_)
                events_.push_back(Event{Event::AgentPacket, std::move(packet), false});
            else
                commands_.push_back(std::move(packet));
            cv_.notify_all();
            return true;
        case AGENT_CMD_SETSESSIONDATA:
        case AGENT_CMD_EXECUTETASK:
            // Kept even before RunAgent has started: a peer may send right after registering.
            commands_.push_back(std::move(packet));
            cv_.notify_all();
            return true;
        case AGENT_CMD_CANCELTASK:
            // Goes to the callback thread: behind the running task in the command queue it would
            // be read only after that task had ended.
            if (agent_) {
                events_.push_back(Event{Event::AgentPacket, std::move(packet), false});
                cv_.notify_all();
            }
            return true;
        default:
            break;
    }
    events_.push_back(Event{Event::ServerPacket, std::move(packet), true});
    cv_.notify_all();
    return true;
}

bool ConnectionImpl::OnTaskDetails(Packet&& packet) {
    QString record;
    DecodeText(packet.payload, &record);
    EventProperties details;
    TaskRecordToProperties(record, &details);
    QString status;
    details.GetString(QStringLiteral("Status"), &status);
    // The record that closes a list; it stands for no task.
    const bool terminator = IsTaskListTerminator(details);

    std::lock_guard<std::mutex> lock(mutex_);
    bool deliver = true;
    if (!expectations_.empty()) {
        // The server's records do not say which request they answer, so the oldest open one
        // decides. A "Failed" record is passed on for CompletedList and held back for ActiveList.
        // With no request open, a record is always passed on.
        const Expect kind = expectations_.front().kind;
        switch (kind) {
            case Expect::ActiveList:
                deliver = !terminator && !IsFinished(status);
                break;
            case Expect::CompletedList:
                deliver = terminator || IsFinished(status);
                break;
            case Expect::AllList:
            case Expect::SingleTask:
            case Expect::Probe:
                break;
            case Expect::SessionResults:
                deliver = false;  // records that come with stored results are not details answers
                break;
        }
        // The flush-answered kinds stay at the front even when a terminator comes, because only
        // their flush answer ends them.
        if (terminator && !IsFlushAnswered(kind)) expectations_.pop_front();
    }
    // A record held back is queued as well: the flag makes Deliver skip the TaskDetails call,
    // while other calls decoded from the packet still go out.
    events_.push_back(Event{Event::ServerPacket, std::move(packet), deliver});
    cv_.notify_all();
    return true;
}

// --- callback thread ----------------------------------------------------------------------

void ConnectionImpl::CallbackLoop() {
    // Set before the first event is taken, since OnCallbackThread must be right from the first
    // callback on.
    callbackThreadId_ = std::this_thread::get_id();
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return !events_.empty(); });
            // Checked before the queue, so after Close the events still waiting are dropped.
            if (closedByOwner_) return;
            event = std::move(events_.front());
            events_.pop_front();
        }
        // The loop ends here whether or not a monitor is told, so ConnectionLost is the last call
        // a server monitor gets from it.
        if (event.kind == Event::Lost) {
            Connection::ServerMonitor* monitor = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!closedByOwner_ && !stopRequested_ && serverMonitor_) {
                    monitor = serverMonitor_;
                    inCallback_ = true;
                }
            }
            if (monitor) {
                monitor->ConnectionLost();
                std::lock_guard<std::mutex> lock(mutex_);
                inCallback_ = false;
                cv_.notify_all();
            }
            return;
        }
        Deliver(event);
    }
}

void ConnectionImpl::Deliver(const Event& event) {
    if (event.kind == Event::AgentPacket) {
        DeliverAgentPacket(event.packet);
        return;
    }
    std::vector<ServerEventCall> calls;
    // One packet may stand for several calls. For each, the server monitor is called first and the
    // session monitors after it.
    const DecodeResult result = DecodeServerEvent(event.packet, &calls);
    if (result == DecodeResult::NotEvent) {
        Log(QStringLiteral("ignored %1 (0x%2)")
                .arg(QLatin1String(MessageName(event.packet.header.messageID)))
                .arg(event.packet.header.messageID, 8, 16, QLatin1Char('0')));
        return;
    }
    for (ServerEventCall& call : calls) {
        if (call.kind != ServerEventCall::TaskDetails || event.deliverDetails) DeliverCall(call);
        // Pause reports name only the task: the session comes from what was seen of the task.
        if (call.kind == ServerEventCall::Task && !call.id.isNull()) {
            if (!call.sessionID.isNull()) {
                // taskSessions_ is used by this thread alone, so it needs no lock.
                taskSessions_[call.id] = call.sessionID;
            } else {
                auto known = taskSessions_.find(call.id);
                if (known != taskSessions_.end()) call.sessionID = known->second;
            }
        }
        DeliverToSessions(call);
        // Erased after the delivery, so the final report can still find its session, and finished
        // tasks do not pile up in the map.
        if (call.kind == ServerEventCall::Task && call.type == TaskDestroyed) taskSessions_.erase(call.id);
    }
}

void ConnectionImpl::DeliverCall(const ServerEventCall& call) {
    Connection::ServerMonitor* monitor = nullptr;
    {
        // Reading the monitor and raising inCallback_ under one lock leaves no gap:
        // SetServerMonitor on another thread either replaces the pointer before it is read here or
        // sees the flag and waits.
        std::lock_guard<std::mutex> lock(mutex_);
        if (closedByOwner_ || !serverMonitor_) return;
        monitor = serverMonitor_;
        inCallback_ = true;
    }
    // The receiver gets its own copy of the properties (it may keep or change them).
    EventProperties properties = call.properties;
    switch (call.kind) {
        case ServerEventCall::Agent:
            monitor->AgentEvent(call.address, call.type, properties);
            break;
        case ServerEventCall::AgentDetails:
            monitor->AgentDetails(call.address, properties);
            break;
        case ServerEventCall::Task:
            monitor->TaskEvent(call.id, call.type, properties);
            break;
        case ServerEventCall::TaskDetails:
            monitor->TaskDetails(call.id, properties);
            break;
        case ServerEventCall::Session:
            monitor->SessionEvent(call.id, call.type, properties);
            break;
        case ServerEventCall::SessionDetails:
            monitor->SessionDetails(call.id, properties);
            break;
        case ServerEventCall::ResultsInfo:
            monitor->ResultsInfo(call.sessionID, call.id, call.text);
            break;
        case ServerEventCall::TaskResult:
            monitor->TaskResult(call.sessionID, call.id, call.number, call.data.constData(),
                                static_cast<unsigned>(call.data.size()));
            break;
    }
    // Wakes those who wait in WaitForNoCallback for this call to end.
    std::lock_guard<std::mutex> lock(mutex_);
    inCallback_ = false;
    cv_.notify_all();
}

void ConnectionImpl::DeliverToSessions(const ServerEventCall& call) {
    // A task whose session was never seen cannot be matched, so it is reported to the server
    // monitor only.
    if (call.sessionID.isNull()) return;
    switch (call.kind) {
        case ServerEventCall::Task:
        case ServerEventCall::ResultsInfo:
        case ServerEventCall::TaskResult:
            break;
        default:
            return;
    }
    // Copied out because callbacks run without the lock and may add or remove monitors, which
    // would upset a walk over the map itself.
    std::vector<ServerSession*> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : sessionMonitors_)
            if (entry.second.first == call.sessionID && entry.second.second)
                targets.push_back(entry.first);
    }
    auto self = shared_from_this();
    for (ServerSession* proxy : targets) {
        Monitor* monitor = nullptr;
        {
            // An earlier callback may have detached or deleted this proxy.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = sessionMonitors_.find(proxy);
            if (closedByOwner_ || it == sessionMonitors_.end() || !it->second.second) continue;
            monitor = it->second.second;
            inCallback_ = true;
        }
        // The task object shares ownership of the link, so a copy the monitor keeps does not point
        // to a destroyed link.
        ServerTask task(self, call.sessionID, call.id);
        ServerSession& session = *proxy;
        const EventProperties& p = call.properties;
        QString text, other;
        unsigned number = 0;
        float progress = 0;
        switch (call.kind) {
            case ServerEventCall::ResultsInfo:
                monitor->TaskDescription(call.id, call.text);
                break;
            case ServerEventCall::TaskResult:
                monitor->TaskResult(session, task, call.number, call.data.constData(),
                                    static_cast<unsigned>(call.data.size()));
                break;
            default:
                switch (call.type) {
                    case TaskCreated:
                        p.GetString(QStringLiteral("Description"), &text);
                        monitor->TaskCreated(session, task, text);
                        break;
                    case TaskDestroyed:
                        monitor->TaskDestroyed(session, task);
                        break;
                    case TaskAssigned:
                        p.GetString(QStringLiteral("Agent"), &text);
                        p.GetString(QStringLiteral("StartTime"), &other);
                        monitor->TaskAssigned(session, task, text, other);
                        break;
                    case TaskStarted:
                        p.GetUInt(QStringLiteral("ResultsExpected"), &number);
                        monitor->TaskStarted(session, task, number);
                        break;
                    case TaskProgress:
                        p.GetFloat(QStringLiteral("Progress"), &progress);
                        monitor->TaskProgress(session, task, progress);
                        break;
                    case TaskResultReady:
                        p.GetUInt(QStringLiteral("ResultNumber"), &number);
                        monitor->TaskResultReady(session, task, number);
                        break;
                    // One event makes two calls, and the render time comes first, so it is known
                    // when TaskCompleted arrives.
                    case TaskComplete:
                        p.GetUInt(QStringLiteral("RenderTime"), &number);
                        monitor->TaskRenderTime(session, task, number);
                        monitor->TaskCompleted(session, task);
                        break;
                    case TaskWarning:
                        p.GetUInt(QStringLiteral("WarningLevel"), &number);
                        monitor->TaskWarning(session, task, number);
                        break;
                    case TaskFailed:
                        p.GetUInt(QStringLiteral("ErrorCode"), &number);
                        p.GetString(QStringLiteral("ErrorMessage"), &text);
                        monitor->TaskFailed(session, task, number, text);
                        break;
                    case TaskCancelled:
                        monitor->TaskCancelled(session, task);
                        break;
                    case TaskPaused:
                        // A task put back in the queue is reported as assigned to nobody: the
                        // agent and start time are empty.
                        if (call.requeued) {
                            monitor->TaskAssigned(session, task, QString(), QString());
                        } else {
                            // Starts at 1, so the report counts as a pause unless the property
                            // says otherwise.
                            number = 1;
                            p.GetUInt(QStringLiteral("Paused"), &number);
                            monitor->TaskPaused(session, task, number != 0);
                        }
                        break;
                    default:
                        break;
                }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        inCallback_ = false;
        cv_.notify_all();
    }
}

// --- agent end ----------------------------------------------------------------------------

void ConnectionImpl::DeliverAgentPacket(const Packet& packet) {
    // Runs on the callback thread, possibly while the command thread is inside ExecuteTask, so an
    // agent must allow these calls alongside its task. inCallback_ keeps RunAgent from returning
    // before the call is over.
    Agent* agent = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closedByOwner_ || !agent_) return;
        agent = agent_;
        inCallback_ = true;
    }
    if (packet.header.messageID == AGENT_CMD_CANCELTASK) {
        agent->CancelTask(packet.header.taskID);
    } else if (packet.header.messageID == AGENT_CMD_SETRESOURCEDATA) {
        QString name;
        QByteArray bytes;
        DecodeResource(packet.payload, &name, &bytes);
        agent->SetResourceData(packet.header.sessionID, name, bytes.constData(),
                               static_cast<std::uint32_t>(bytes.size()));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    inCallback_ = false;
    cv_.notify_all();
}

// Serves as an agent until the link ends, and blocks the caller meanwhile. Returns 0 after
// StopAgent and 1 for a null agent, a second agent on the same link, or a link that was lost or
// closed.
int ConnectionImpl::RunAgent(Agent* agent) {
    if (!agent) return 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stop also ends the link, so a StopAgent made before this call still gives 0 and not 1.
        if (linkEnded_ || closedByOwner_ || agent_) return stopRequested_ ? 0 : 1;
        if (stopRequested_) return 0;
        agent_ = agent;
        commandStop_ = false;
        commandDone_ = false;
    }
    // Attached before registering, so the agent can report as soon as its first command arrives.
    agent->Attach(shared_from_this());
    Send(AGENT_REGISTER, Uuid(), Uuid(), 0, EncodeText(agent->GetDataType()));
    Send(AGENT_STATUS_AVAILABLE);
    // A plain this is enough here, because the thread is joined before this method returns.
    command_ = std::thread([this] { CommandLoop(); });

    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return linkEnded_ || stopRequested_ || closedByOwner_; });
    // Commands still queued are dropped; only the one being carried out is waited for.
    commandStop_ = true;
    cv_.notify_all();
    // A task still running is cancelled, again each second until it returns: the agent may
    // not yet know the task when the first cancel arrives.
    while (!commandDone_) {
        if (executing_) {
            const Uuid task = currentTask_;
            // CancelTask runs without the lock: the agent may use the link in it, and the ending
            // task needs mutex_ to report itself done.
            lock.unlock();
            agent->CancelTask(task);
            lock.lock();
        }
        cv_.wait_for(lock, kCancelRepeat, [this] { return commandDone_; });
    }
    lock.unlock();
    command_.join();
    lock.lock();
    // Cleared first, so no new callback can pick up the agent; then the running one is waited for.
    // After that the caller may delete the agent.
    agent_ = nullptr;
    WaitForNoCallback(lock);
    const int result = stopRequested_ ? 0 : 1;
    lock.unlock();
    agent->Detach();
    // The link is not usable for anything else once its agent has finished, even if neither side
    // had closed it.
    ShutdownSocket();
    return result;
}

void ConnectionImpl::StopAgent() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the shutdown, so the reader takes the end as wanted and RunAgent returns 0.
        // It is not reset, so the link cannot run an agent again. This does not wait for RunAgent
        // to return.
        stopRequested_ = true;
        cv_.notify_all();
    }
    // The server forgets an agent when its link closes.
    ShutdownSocket();
}

// Carries out commands one at a time in the order they came, so session data sent ahead of a task
// has been handed to the agent before that task starts.
void ConnectionImpl::CommandLoop() {
    for (;;) {
        Packet packet;
        Agent* agent = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return commandStop_ || !commands_.empty(); });
            if (commandStop_) break;
            packet = std::move(commands_.front());
            commands_.pop_front();
            agent = agent_;
            // Set under the same lock that takes the command from the queue, so RunAgent cannot
            // miss a task that was taken just before the stop.
            if (packet.header.messageID == AGENT_CMD_EXECUTETASK) {
                executing_ = true;
                currentTask_ = packet.header.taskID;
            }
        }
        QString text;
        QByteArray data;
        switch (packet.header.messageID) {
            case AGENT_CMD_SETSESSIONDATA:
                DecodeCounted(packet.payload, &text, &data);
                // The bytes belong to this turn of the loop and are gone once the agent's call has
                // returned and the next command is taken.
                agent->SetSessionData(packet.header.sessionID, data.constData(),
                                      static_cast<std::uint32_t>(data.size()), text);
                break;
            case AGENT_CMD_SETRESOURCEDATA:
                DecodeResource(packet.payload, &text, &data);
                agent->SetResourceData(packet.header.sessionID, text, data.constData(),
                                       static_cast<std::uint32_t>(data.size()));
                break;
            case AGENT_CMD_EXECUTETASK:
                ExecuteTask(agent, packet);
                break;
            default:
                break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // RunAgent keeps cancelling and waiting until commandDone_ is set, so each way out of the loop
    // must come through here.
    commands_.clear();
    commandDone_ = true;
    cv_.notify_all();
}

// Reports one task to the server: working, then exactly one outcome, then available again. An
// outcome is sent even if the link has ended meanwhile; it then simply fails.
void ConnectionImpl::ExecuteTask(Agent* agent, const Packet& packet) {
    QString taskInfo;
    QByteArray data;
    DecodeCounted(packet.payload, &taskInfo, &data);
    const Uuid& session = packet.header.sessionID;
    const Uuid& task = packet.header.taskID;
    Send(AGENT_STATUS_WORKING);
    // Clears what an earlier task left, so an error without details is not reported with old ones.
    agent->SetError(0, QString());
    const unsigned result =
        agent->ExecuteTask(task, data.constData(), static_cast<std::uint32_t>(data.size()), taskInfo);
    switch (result) {
        case Agent::TaskResultCompleted:
            Send(AGENT_STATUS_TASKCOMPLETED, session, task);
            break;
        case Agent::TaskResultNotDone:
            Send(AGENT_STATUS_TASKRETURNED, session, task);
            break;
        case Agent::TaskResultCancelled:
            Send(AGENT_STATUS_TASKCANCELLED, session, task);
            break;
        // Any value other than the three named ones counts as an error, reported with the code and
        // message the agent has set.
        default:
            Send(AGENT_STATUS_TASKERROR, session, task, 0,
                 EncodeError(agent->GetErrorMessage(), agent->GetErrorCode()));
            break;
    }
    {
        // Cleared before the agent is reported available, so unasked-for resource data that
        // follows goes to the command queue again.
        std::lock_guard<std::mutex> lock(mutex_);
        executing_ = false;
        currentTask_ = Uuid();
    }
    Send(AGENT_STATUS_AVAILABLE);
}

// Returns the request's own result once it is done, 2 when the link is over or the request could
// not be sent, and 3 when nothing had begun to arrive in time.
unsigned ConnectionImpl::RequestResource(const std::shared_ptr<ResourceRequest>& request,
                                         int timeoutMs) {
    Uuid task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (linkEnded_ || closedByOwner_ || stopRequested_) return 2;
        // Entered before the send, so that an answer arriving at once finds its request.
        resourceRequests_.push_back(request);
        // Names the task being carried out; it is null when the request is made outside one.
        task = currentTask_;
    }
    const bool sent =
        Send(AGENT_STATUS_REQUESTRESOURCE, request->session, task, 0, EncodeText(request->name));
    std::unique_lock<std::mutex> lock(mutex_);
    const auto over = [&] {
        return request->done || linkEnded_ || closedByOwner_ || stopRequested_;
    };
    bool answered = false;
    if (sent) {
        // False here means only that the time ran out. The link ending or data beginning to arrive
        // both give true.
        answered = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return over() || request->arriving; });
        // An answer that has begun is waited for to its end, however big: a peer that stops
        // sending it ends the link after the stall time-out.
        if (request->arriving) cv_.wait(lock, over);
    }
    // Once out of the list the request cannot be claimed, so data that comes too late is treated
    // as unasked-for and goes to SetResourceData.
    resourceRequests_.remove(request);
    // Tested before the state of the link, so an answer completed just before the end is still
    // returned.
    if (request->done) return request->result;
    request->abandoned = true;
    return (!sent || answered) ? 2 : 3;
}

}  // namespace fhnr
