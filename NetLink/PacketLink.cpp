#include "NetLink/PacketLink.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_stropts.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Reactor.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <utility>

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The kernel closes a socket's receive window (its peer cannot send more until this side
// reads) once the room left in the buffer is under half of it and under one of the peer's
// segments or a sixteenth of the buffer. That rule counts the room after the kernel's overhead
// share, which the room seen from here still includes: twice the segment (or the sixteenth)
// of room left is taken as closed. A segment read up to its last few bytes keeps all its
// memory until those are read, so a few unread bytes may close the window as well: the peer is
// held back all the same (what it would send shows once this side reads).
constexpr std::size_t kClosingBufferShare = 16;
constexpr std::size_t kOverheadFactor = 2;
// How much of a many-packet reply is encoded at a time: one piece a reactor turn, small
// enough that a few replies being encoded never keep the other connections waiting long.
constexpr std::size_t kReplyPieceBytes = 32 * 1024;
// Queued packets are joined into blocks of up to this size, so a queue of a million small
// packets (progress, events) costs about its bytes, not a heap block and a queue slot each.
constexpr qsizetype kJoinBytes = 64 * 1024;
// Replies holding an open file (FileReply) one link may have queued at once. A reader asks
// for one file at a time and waits for it (a worker fetching a texture), so a handful is
// plenty; a peer that asks for more than this while not taking what it was sent would
// otherwise make the server hold a descriptor per request until the output stall closes it.
constexpr std::size_t kMaxDescriptorReplies = 16;
// Tells the output stall timer's expiry apart from the input timer's.
const char kOutputTimerTag = 0;
// m_outputTimer while one thread schedules it (outside the send lock).
constexpr long kTimerArming = -2;

bool WouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN || error == ENOBUFS || error == EINTR;
}

// The peer closed its end (a client that leaves right after its last command, with a reply
// or a notification still on the way): a lost connection, not a failure of this side's.
bool PeerLeft(int error) {
    return error == EPIPE || error == ECONNRESET;
}

ACE_Time_Value ToTimeValue(std::chrono::milliseconds ms) {
    ACE_Time_Value value;
    value.msec(static_cast<long>(ms.count()));
    return value;
}

}  // namespace

PacketLink::PacketLink(ACE_Reactor* reactor, std::chrono::milliseconds stallTimeout,
                       std::size_t maxQueuedBytes, CapRule capRule, OutputBudget* budget,
                       std::chrono::milliseconds outputStallTimeout)
    : ACE_Event_Handler(reactor),
      m_stallTimeout(stallTimeout),
      m_lastInput(std::chrono::steady_clock::now()),
      m_maxQueuedBytes(maxQueuedBytes),
      m_capRule(capRule),
      m_budget(budget),
      m_outputStallTimeout(outputStallTimeout.count() > 0 ? outputStallTimeout : stallTimeout) {}

PacketLink::~PacketLink() {
    if (m_queuedBytes > 0 && m_budget) m_budget->Release(m_queuedBytes);
    if (m_stream.get_handle() != ACE_INVALID_HANDLE) m_stream.close();
}

ACE_HANDLE PacketLink::get_handle() const {
    return m_stream.get_handle();
}

// --- reading and the stall timer ---------------------------------------------------------

PacketLink::ReadResult PacketLink::ReadPackets(std::vector<fhnr::Packet>* out) {
    const ReadResult result = ReadAndFrame(out);
    // After a wait for room, the socket is watched again once a read did not wait anew (the
    // removal that follows a fault needs the mask back too).
    if (!m_readPaused) RestoreReadMask();
    return result;
}

PacketLink::ReadResult PacketLink::ReadAndFrame(std::vector<fhnr::Packet>* out) {
    m_stoppedBehind = false;
    char buffer[kReadChunk];
    // With a gate the bytes stay in the socket until the framer has taken them.
    const int flags = m_gate ? MSG_PEEK : 0;
    ssize_t got;
    do {
        got = ACE_OS::recv(m_stream.get_handle(), buffer, sizeof buffer, flags);
    } while (got < 0 && ACE_OS::last_error() == EINTR);
    if (got < 0 && WouldBlock(ACE_OS::last_error())) return ReadResult::WouldBlock;
    if (got <= 0) return ReadResult::Ended;
    const std::size_t size = static_cast<std::size_t>(got);
    std::size_t consumed = 0;
    m_roomAsked = false;
    const bool framed = m_framer.Feed(buffer, size, out, m_gate, &consumed);
    if (consumed > 0) {
        if (m_gate && !Discard(consumed)) return ReadResult::Ended;
        m_lastInput = std::chrono::steady_clock::now();
        m_received += consumed;
    }
    if (!framed) return ReadResult::Invalid;
    const bool drained = consumed == size && m_gate && m_framer.MidPacket() &&
                         (size < kReadChunk || SocketQueued() == 0);
    if (consumed < size) {
        if (m_roomAsked)
            PauseReading();
        else
            m_stoppedBehind = true;
    } else if (drained) {
        OnInputDrained();
    }
    // A peer that has gone quiet in the middle of a payload wakes this side again once it has
    // sent a quiet batch's worth or the rest of the payload, not at every byte it trickles.
    WakeForInputAt(drained ? std::min<std::uint64_t>(QuietInputBytes(), m_framer.PayloadLeft())
                           : 1);
    if (m_framer.MidPacket() && m_stallTimer == -1) {
        StartRateWindow(std::chrono::steady_clock::now());
        ArmStallTimer(NextInputCheck());
    }
    return ReadResult::Packets;
}

void PacketLink::WakeForInputAt(std::uint64_t bytes) {
    const int lowWater = static_cast<int>(std::max<std::uint64_t>(bytes, 1));
    if (lowWater == m_wakeAt) return;
    // A socket that refuses it wakes this side at every arrival, as before: nothing is lost.
    if (::setsockopt(m_stream.get_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) ==
        0)
        m_wakeAt = lowWater;
}

std::chrono::milliseconds PacketLink::SinceDataArrived() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_stream.get_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

bool PacketLink::Discard(std::size_t size) {
    char sink[kReadChunk];
    while (size > 0) {
        // MSG_TRUNC: TCP drops the bytes without copying them out.
        const ssize_t n =
            ACE_OS::recv(m_stream.get_handle(), sink, std::min(size, sizeof sink), MSG_TRUNC);
        if (n < 0 && ACE_OS::last_error() == EINTR) continue;
        if (n <= 0) return false;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void PacketLink::EndWaitForRoom() {
    if (!m_readPaused) return;
    m_readPaused = false;
    // The wait was this side's, not the peer's: its stall time starts afresh, and so does its
    // rate window if it kept sending meanwhile (a peer that trickles keeps its window, so that
    // being let in now and then never hides it).
    m_lastInput = std::chrono::steady_clock::now();
    if (PeerHeldBack()) StartRateWindow(m_lastInput);
    OnReadResumed();
}

void PacketLink::PauseReading() {
    m_readPaused = true;
    OnReadPaused();
    if (m_readMaskCleared || !reactor()) return;
    // Clearing the mask (not suspending the handler) holds across the reactor's re-arming
    // after this upcall.
    reactor()->cancel_wakeup(this, ACE_Event_Handler::READ_MASK);
    m_readMaskCleared = true;
}

void PacketLink::RestoreReadMask() {
    if (!m_readMaskCleared || !reactor()) return;
    reactor()->schedule_wakeup(this, ACE_Event_Handler::READ_MASK);
    m_readMaskCleared = false;
}

void PacketLink::RemoveFromReactor() {
    if (reactor()) {
        RestoreReadMask();
        reactor()->remove_handler(
            this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    }
    // Closed here rather than by the reactor's call-back, so that nothing the reactor thinks
    // of the handler can keep it open.
    handle_close(get_handle(), ACE_Event_Handler::ALL_EVENTS_MASK);
}

void PacketLink::ArmStallTimer(std::chrono::milliseconds after) {
    if (m_closed || !reactor()) return;
    m_stallTimer = reactor()->schedule_timer(this, nullptr, ToTimeValue(after));
}

std::chrono::milliseconds PacketLink::NextInputCheck() const {
    return std::min(m_stallTimeout, InputRateWindow());
}

std::size_t PacketLink::SocketQueued() const {
    int queued = 0;
    if (ACE_OS::ioctl(m_stream.get_handle(), FIONREAD, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

bool PacketLink::ReceiveQueueFull() const {
    const ACE_HANDLE handle = m_stream.get_handle();
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (::getsockopt(handle, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < sizeof memory[0] * (SK_MEMINFO_RCVBUF + 1))
        return false;
    tcp_info info{};
    length = sizeof info;
    if (::getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    const std::size_t buffer = memory[SK_MEMINFO_RCVBUF];
    const std::size_t used = memory[SK_MEMINFO_RMEM_ALLOC];
    const std::size_t room = buffer > used ? buffer - used : 0;
    const std::size_t closing =
        kOverheadFactor * std::max<std::size_t>(info.tcpi_rcv_mss, buffer / kClosingBufferShare);
    return room < buffer / 2 && room < closing;
}

bool PacketLink::PeerHeldBack() const {
    const std::uint64_t left = m_framer.PayloadLeft();
    return (left > 0 && SocketQueued() >= left) || ReceiveQueueFull();
}

void PacketLink::StartRateWindow(std::chrono::steady_clock::time_point now) {
    m_windowStart = now;
    m_windowMark = m_received + SocketQueued();
}

int PacketLink::handle_timeout(const ACE_Time_Value&, const void* act) {
    if (act == &kOutputTimerTag) {
        CheckOutputStall();
        return 0;
    }
    m_stallTimer = -1;
    if (!m_framer.MidPacket()) return 0;
    const auto now = std::chrono::steady_clock::now();
    // Not reading is this side's doing: while it waits for room the peer is never stalled; and
    // bytes left in the socket for now (see WakeForInputAt) are input all the same.
    const auto silent =
        m_readPaused
            ? std::chrono::milliseconds(0)
            : std::min(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_lastInput),
                       SinceDataArrived());
    if (silent >= m_stallTimeout) {
        OnStalled();
        return 0;
    }
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_windowStart);
    if (window >= InputRateWindow()) {
        // What arrived counts whether this side read it or left it in the socket while it
        // waited for room; and a peer this side holds back (its socket is full, or holds the
        // rest of the packet) is never slow for bytes this side did not read. One that parked
        // less than that and then trickles is.
        const std::uint64_t mark = m_received + SocketQueued();
        const std::size_t arrived = static_cast<std::size_t>(mark - m_windowMark);
        const std::size_t rate = MinimumInputRate();
        const std::size_t asked = rate * static_cast<std::size_t>(window.count()) / 1000;
        if (rate > 0 && arrived < asked && !PeerHeldBack()) {
            OnTooSlow(arrived, window);
            return 0;
        }
        m_windowStart = now;
        m_windowMark = mark;
    }
    ArmStallTimer(std::min(m_stallTimeout - silent, NextInputCheck()));
    return 0;
}

// --- sending -----------------------------------------------------------------------------

PacketLink::SendOutcome PacketLink::SendUnit(const char* data, std::size_t length) {
    bool mustWatch = false;
    {
        ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, SendOutcome::AlreadyClosed);
        if (m_closed) return SendOutcome::AlreadyClosed;
        if (length == 0) return SendOutcome::Sent;
        std::size_t sent = 0;
        if (m_output.empty()) {
            while (sent < length) {
                const ssize_t n =
                    ACE_OS::send(m_stream.get_handle(), data + sent, length - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    m_handedToSocket += static_cast<std::uint64_t>(n);
                    continue;
                }
                const int error = ACE_OS::last_error();
                if (n < 0 && error == EINTR) continue;
                if (n < 0 && WouldBlock(error)) break;
                // Nothing more is sent; the reactor thread sees the shut-down socket and
                // closes the link. Later sends fail quietly.
                DropOutputLocked();
                ACE_OS::last_error(error);
                return PeerLeft(error) ? SendOutcome::PeerLeft : SendOutcome::Failed;
            }
            if (sent == length) return SendOutcome::Sent;
            mustWatch = true;
        }
        if (!QueueLocked(data + sent, length - sent)) return SendOutcome::AlreadyClosed;
    }
    if (mustWatch) WatchForOutput();
    return SendOutcome::Sent;
}

int PacketLink::send_data(const char* data, std::size_t length) {
    return SendUnit(data, length) == SendOutcome::Sent ? 0 : -1;
}

bool PacketLink::QueueLocked(const char* data, std::size_t length) {
    // With BehindEarlierOutput one packet larger than the cap (a big result) still goes to a
    // peer that reads, but nothing piles up behind one that does not.
    const bool counted = m_capRule == CapRule::AllOutput || m_queuedBytes > 0;
    if (counted && m_queuedBytes + length > m_maxQueuedBytes) {
        OnQueueCap(m_queuedBytes, m_maxQueuedBytes);
        DropNotReadingLocked();
        return false;
    }
    try {
        OutputItem* last = m_output.empty() ? nullptr : &m_output.back();
        if (last && !last->reply &&
            last->bytes.size() + static_cast<qsizetype>(length) <= kJoinBytes)
            last->bytes.append(data, static_cast<qsizetype>(length));
        else
            m_output.push_back(
                OutputItem{QByteArray(data, static_cast<qsizetype>(length)), nullptr});
    } catch (const std::bad_alloc&) {
        OutOfMemoryLocked();
        return false;
    }
    m_queuedBytes += length;
    if (m_budget && m_budget->Take(length)) OnBudgetExceeded();
    return true;
}

void PacketLink::DropOutputLocked() {
    if (m_queuedBytes > 0 && m_budget) m_budget->Release(m_queuedBytes);
    m_output.clear();
    m_outputHead = 0;
    m_queuedBytes = 0;
    m_descriptorReplies = 0;
    if (m_closed) return;
    m_closed = true;
    ACE_OS::shutdown(m_stream.get_handle(), ACE_SHUTDOWN_BOTH);
}

void PacketLink::DropNotReadingLocked() {
    // What the kernel still holds for the peer goes with the connection: a plain close would
    // wait behind those bytes, and a peer whose window stays shut would never take them, so
    // the kernel would keep them (up to a socket buffer's worth per peer) and the peer would
    // never learn that it was closed. A close with a zero linger resets the connection instead.
    if (!m_closed) {
        const linger reset{1, 0};
        ::setsockopt(m_stream.get_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    DropOutputLocked();
}

bool PacketLink::SendReply(std::shared_ptr<ReplySource> reply) {
    if (!reply) return true;
    {
        ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, false);
        if (m_closed) return false;
        const bool holdsDescriptor = reply->HoldsDescriptor();
        if (holdsDescriptor && m_descriptorReplies >= kMaxDescriptorReplies) {
            OnNotReading(
                QStringLiteral("%1 files already waiting to be sent").arg(m_descriptorReplies));
            DropNotReadingLocked();
            return false;
        }
        m_output.push_back(OutputItem{QByteArray(), std::move(reply), holdsDescriptor});
        if (holdsDescriptor) ++m_descriptorReplies;
    }
    WatchForOutput();
    return true;
}

void PacketLink::ResumeReplies() {
    WatchForOutput();
}

void PacketLink::WatchForOutput() {
    bool arm = false;
    {
        ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
        if (m_closed || m_output.empty()) return;
        arm = m_outputTimer == -1;
        if (arm) {
            m_outputTimer = kTimerArming;
            MarkDeliveryLocked();
        }
    }
    reactor()->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    if (arm) ArmOutputTimer(m_outputStallTimeout);
}

void PacketLink::ArmOutputTimer(std::chrono::milliseconds after) {
    const long id = reactor()->schedule_timer(this, &kOutputTimerTag, ToTimeValue(after));
    {
        ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
        if (!m_closed && m_outputTimer == kTimerArming) {
            m_outputTimer = id;
            return;
        }
    }
    // Closed meanwhile: this timer must not outlive the link.
    if (id != -1) reactor()->cancel_timer(id);
}

std::size_t PacketLink::QueuedBytes() {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, 0);
    return m_queuedBytes;
}

void PacketLink::OutOfMemoryLocked() {
    // The output this link would need is what ran out: it alone goes, the process stays.
    OnOutputMemoryExhausted();
    DropOutputLocked();
}

int PacketLink::handle_output(ACE_HANDLE) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_sendLock, -1);
    return DrainOrDropLocked();
}

int PacketLink::DrainOrDropLocked() {
    try {
        return DrainLocked();
    } catch (const std::bad_alloc&) {
        OutOfMemoryLocked();
        return 0;
    }
}

int PacketLink::DrainLocked() {
    bool pulled = false;
    while (!m_output.empty()) {
        if (m_output.front().reply) {
            // One piece a turn: making a piece takes a while, and a peer with a deep socket
            // buffer would otherwise keep every other connection of the reactor waiting until
            // it is full. The reactor comes back while the socket takes more.
            if (pulled) return 0;
            pulled = true;
            if (PullReplyPieceLocked()) continue;
            break;  // its source is waiting: ResumeReplies watches again
        }
        const QByteArray& block = m_output.front().bytes;
        const std::size_t left = static_cast<std::size_t>(block.size()) - m_outputHead;
        const ssize_t n = ACE_OS::send(m_stream.get_handle(), block.constData() + m_outputHead,
                                       left, MSG_NOSIGNAL);
        if (n < 0) {
            if (WouldBlock(ACE_OS::last_error())) return 0;
            // The peer is gone; the reading side reports it and closes the link.
            DropOutputLocked();
            break;
        }
        m_handedToSocket += static_cast<std::uint64_t>(n);
        m_queuedBytes -= static_cast<std::size_t>(n);
        if (m_budget) m_budget->Release(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < left) {
            m_outputHead += static_cast<std::size_t>(n);
            return 0;
        }
        m_output.pop_front();
        m_outputHead = 0;
    }
    // Cancelled under the send lock, so a sender that queues after this watches again.
    reactor()->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    return 0;
}

bool PacketLink::PullReplyPieceLocked() {
    const std::shared_ptr<ReplySource> reply = m_output.front().reply;
    QByteArray piece;
    switch (reply->NextPiece(kReplyPieceBytes, &piece)) {
        case ReplySource::Piece::Waiting:
            return false;
        case ReplySource::Piece::Finished:
            PopFrontLocked();
            return true;
        case ReplySource::Piece::Failed:
            // Part of the reply may be on the wire already: the peer could never find the next
            // packet's start, so the link goes.
            OnReplyFailed(reply->FailureText());
            DropOutputLocked();
            return false;
        case ReplySource::Piece::Ready:
            break;
    }
    if (piece.isEmpty()) return true;
    const std::size_t length = static_cast<std::size_t>(piece.size());
    m_output.push_front(OutputItem{std::move(piece), nullptr});
    m_outputHead = 0;
    m_queuedBytes += length;
    if (m_budget && m_budget->Take(length)) OnBudgetExceeded();
    return true;
}

void PacketLink::PopFrontLocked() {
    if (m_output.front().holdsDescriptor) --m_descriptorReplies;
    m_output.pop_front();
}

std::uint64_t PacketLink::DeliveredLocked() const {
    // What the kernel still holds was not acknowledged by the peer yet: the rest of what was
    // handed to it has reached the peer's side.
    int unacknowledged = 0;
    if (ACE_OS::ioctl(m_stream.get_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0)
        unacknowledged = 0;
    return m_handedToSocket - static_cast<std::uint64_t>(unacknowledged);
}

void PacketLink::MarkDeliveryLocked() {
    m_deliveredMark = DeliveredLocked();
    m_deliveredAt = std::chrono::steady_clock::now();
}

void PacketLink::CheckOutputStall() {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
    // No other timer is pending while one is being armed, so an expiry then is that timer's,
    // come before its arming thread stored its id (which then finds it gone).
    m_outputTimer = -1;
    // Nothing waits for the peer: WatchForOutput arms the timer with the next output.
    if (m_closed || m_output.empty()) return;
    // The peer is judged by what it acknowledged, not by what this side managed to hand to
    // the kernel: a socket buffer still growing takes bytes from a peer that reads nothing,
    // and a reader on a slow link frees little room at a time but keeps taking bytes.
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t delivered = DeliveredLocked();
    if (delivered != m_deliveredMark || delivered == m_handedToSocket) {
        // It took bytes since the last check, or it has everything the kernel was given (this
        // side has not handed it more yet, a reply still making its next piece).
        m_deliveredMark = delivered;
        m_deliveredAt = now;
    }
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_deliveredAt);
    if (silent >= m_outputStallTimeout) {
        OnNotReading(
            QStringLiteral("no byte of pending output taken for %1 ms").arg(silent.count()));
        DropNotReadingLocked();
        return;
    }
    m_outputTimer = reactor()->schedule_timer(this, &kOutputTimerTag,
                                              ToTimeValue(m_outputStallTimeout - silent));
}

// --- closing -----------------------------------------------------------------------------

void PacketLink::ShutdownLink() {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
    DropOutputLocked();
}

void PacketLink::ResetLink() {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
    DropNotReadingLocked();
}

void PacketLink::CloseLink() {
    long outputTimer = -1;
    {
        ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
        outputTimer = m_outputTimer;
        m_outputTimer = -1;
        if (m_queuedBytes > 0 && m_budget) m_budget->Release(m_queuedBytes);
        m_output.clear();
        m_outputHead = 0;
        m_queuedBytes = 0;
        m_descriptorReplies = 0;
        m_closed = true;
    }
    if (reactor()) {
        if (m_stallTimer != -1) reactor()->cancel_timer(m_stallTimer);
        m_stallTimer = -1;
        if (outputTimer >= 0) reactor()->cancel_timer(outputTimer);
        RestoreReadMask();
        reactor()->remove_handler(
            this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    }
    ACE_GUARD(ACE_Thread_Mutex, guard, m_sendLock);
    m_stream.close();
}
