/*
 * Drives many client connections from one epoll thread, each moving from connecting through an
 * optional login and the writing of its opening to holding or draining. Each turn of the loop
 * starts new peers as slots free up, acts on socket readiness, and at longer intervals checks time
 * limits and trickles bytes. The peers and the plain counters belong to that thread and need no
 * lock; other threads read the atomic counts, and the mutex guards only the list of closing times.
 * Start must come before the waits, and the sockets left open are closed only after the thread is
 * joined.
 */
#include "Crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

namespace {

// Bounds the epoll wait, so that a stop request, free slots and the timed work are noticed even
// when no socket has an event.
constexpr auto kLoopTick = std::chrono::milliseconds(20);
constexpr auto kCheckEvery = std::chrono::milliseconds(200);
// A peer whose opening has not left its send queue this long after it was written is closed
// anyway.
constexpr auto kDrainAtMost = std::chrono::seconds(5);
constexpr int kWriteChunk = 256 << 10;

// Lingering with a timeout of zero makes close() discard unsent bytes and send a reset, so this
// must be called before the close.
void ResetOnClose(int fd) {
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

}  // namespace

// m_peers is sized from m_plan, which therefore has to stay declared before it. The vector is not
// resized afterwards, so the indexes handed to epoll stay valid.
Crowd::Crowd(std::uint16_t port, CrowdPlan plan)
    : m_port(port), m_plan(std::move(plan)), m_peers(std::size_t(m_plan.connections)) {}

Crowd::~Crowd() {
    Stop();
}

// The epoll descriptor and the start time are set before the thread exists, because it uses both
// without a lock.
void Crowd::Start() {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_started = BenchClock::now();
    m_thread = std::thread([this] { Run(); });
}

void Crowd::Stop() {
    End(true);
}

void Crowd::Close() {
    End(false);
}

void Crowd::End(bool reset) {
    m_stop = true;
    // Only after the join may this thread touch the peers. Since closed descriptors are set to -1,
    // a second call finds nothing to do: the destructor after Close() sends no resets.
    if (m_thread.joinable()) m_thread.join();
    for (Peer& peer : m_peers) {
        if (peer.fd < 0) continue;
        if (reset) ResetOnClose(peer.fd);
        ::close(peer.fd);
        peer.fd = -1;
    }
    if (m_epoll >= 0) ::close(m_epoll);
    m_epoll = -1;
}

bool Crowd::WaitSent(int quietMs, int timeoutMs) const {
    const auto deadline = BenchClock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint64_t written = m_bytesWritten;
    auto lastProgress = BenchClock::now();
    while (BenchClock::now() < deadline) {
        if (m_sent + m_failed + m_closedByServer >= m_plan.connections) return true;
        const std::uint64_t now = m_bytesWritten;
        // Peers not yet launched also restart the quiet clock: a crowd held back by inFlight or
        // openAtMost may write nothing for a while although the server still reads.
        if (now != written || m_launched < m_plan.connections) {
            written = now;
            lastProgress = BenchClock::now();
        } else if (BenchClock::now() - lastProgress > std::chrono::milliseconds(quietMs)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Without closeWhenSent a holding peer ends only when the server closes it, so this then usually
// runs to its timeout unless the server closes them.
bool Crowd::WaitDone(int timeoutMs) const {
    const auto deadline = BenchClock::now() + std::chrono::milliseconds(timeoutMs);
    while (BenchClock::now() < deadline) {
        if (m_finished + m_failed + m_closedByServer >= m_plan.connections) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<double> Crowd::ClosedAfter() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closedAfter;
}

void Crowd::Run() {
    std::vector<epoll_event> events(1024);
    auto nextCheck = BenchClock::now() + kCheckEvery;
    auto nextTrickle = BenchClock::now() + m_plan.trickleEvery;
    while (!m_stop) {
        Launch();
        const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()),
                                   int(std::chrono::milliseconds(kLoopTick).count()));
        for (int i = 0; i < n; ++i) Handle(int(events[i].data.u32), events[i].events);
        const auto now = BenchClock::now();
        if (now >= nextCheck) {
            CheckTimes();
            nextCheck = now + kCheckEvery;
        }
        if (m_plan.trickle && now >= nextTrickle) {
            Trickle();
            // Stepping from the planned time rather than from now keeps the average rate: rounds
            // missed during a slow turn are made up, one on each following turn.
            nextTrickle += m_plan.trickleEvery;
        }
    }
}

void Crowd::Launch() {
    // With inFlight 500 and no peer through its setup yet, the 501st waits for a later turn; each
    // login or failure frees a slot.
    while (m_launched < m_plan.connections && m_settingUp < m_plan.inFlight &&
           (m_plan.openAtMost == 0 || m_open < m_plan.openAtMost)) {
        const int index = m_launched++;
        Peer& peer = m_peers[std::size_t(index)];
        peer.since = BenchClock::now();
        peer.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // This peer was not yet added to m_open or m_settingUp, so it is not passed to Drop, which
        // would lower m_open.
        if (peer.fd < 0) {
            peer.state = State::Done;
            ++m_failed;
            continue;
        }
        ++m_open;
        ++m_settingUp;
        int one = 1;
        ::setsockopt(peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event event{};
        // Edge-triggered: readiness is reported when it changes, not for as long as it lasts.
        // ReadAll and Flush therefore go on until the socket would block; stopping earlier could
        // leave a peer without a further event.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u32 = std::uint32_t(index);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, peer.fd, &event);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.state = State::Connecting;
        const int rc = ::connect(peer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc == 0)
            OnConnected(peer);
        else if (errno != EINPROGRESS)
            Drop(peer, true);
    }
}

void Crowd::Handle(int index, std::uint32_t events) {
    Peer& peer = m_peers[std::size_t(index)];
    if (peer.fd < 0) return;
    if (peer.state == State::Connecting) {
        // A non-blocking connect leaves its result in SO_ERROR; writability alone does not tell
        // success from refusal.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            Drop(peer, true);
            return;
        }
        if (!(events & EPOLLOUT)) return;
        OnConnected(peer);
    }
    // The descriptor is checked again before each step, because the step before it may have
    // dropped the peer.
    if (peer.fd >= 0 && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) ReadAll(peer);
    if (peer.fd >= 0 && (events & EPOLLOUT)) Flush(peer);
}

void Crowd::OnConnected(Peer& peer) {
    // Restarts the clock, so the login gets a setUpWait of its own: with 30 s, a connect of 20 s
    // followed by a login of 20 s still passes.
    peer.since = BenchClock::now();
    if (m_plan.logIn) {
        peer.state = State::LoggingIn;
        peer.out =
            fhnr::MakePacket(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("crowd")).ToBytes();
    } else {
        // m_settingUp counts the peers in Connecting or LoggingIn. It must be lowered whenever a
        // peer leaves those states, here, at the accepted login or in Drop, or Launch would run
        // out of slots.
        --m_settingUp;
        peer.state = State::Sending;
        peer.out = m_plan.opening;
    }
    peer.offset = 0;
    Flush(peer);
}

void Crowd::ReadAll(Peer& peer) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            ServerClosed(peer);
            return;
        }
        // Later answers are still read and thrown away, so that the receive buffer does not fill
        // up and the server's closing is noticed.
        if (peer.state != State::LoggingIn) continue;  // answers after the login: not needed
        peer.in.append(buffer, int(n));
        while (peer.in.size() >= int(fhnr::PacketHeader::kSize)) {
            const fhnr::PacketHeader header =
                fhnr::PacketHeader::Parse(reinterpret_cast<const std::uint8_t*>(peer.in.data()));
            // Added in 64 bits, so that a very large dataLength cannot wrap round and make an
            // incomplete packet look whole. An incomplete packet stays in the buffer until more
            // bytes arrive.
            const qint64 whole = qint64(fhnr::PacketHeader::kSize) + header.dataLength;
            if (peer.in.size() < whole) break;
            peer.in.remove(0, int(whole));
            if (header.messageID == fhnr::CLIENT_CONNECT_REFUSED) {
                Drop(peer, true);
                return;
            }
            if (header.messageID != fhnr::CLIENT_CONNECT_ACCEPTED) continue;
            ++m_loggedIn;
            --m_settingUp;
            peer.in.clear();
            peer.state = State::Sending;
            peer.since = BenchClock::now();
            peer.out = m_plan.opening;
            peer.offset = 0;
            Flush(peer);
            break;
        }
    }
}

void Crowd::Flush(Peer& peer) {
    while (peer.offset < peer.out.size()) {
        const int left = std::min(kWriteChunk, int(peer.out.size()) - peer.offset);
        const ssize_t n = ::send(peer.fd, peer.out.constData() + peer.offset, std::size_t(left),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // The offset keeps the place; the next EPOLLOUT event resumes from there.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            ServerClosed(peer);
            return;
        }
        peer.offset += int(n);
        m_bytesWritten += std::uint64_t(n);
    }
    // A login packet written whole still awaits its answer, and a peer already holding or draining
    // gets here on later EPOLLOUT events; neither may count as an opening sent. An empty opening
    // counts at once.
    if (peer.state != State::Sending) return;
    peer.out = QByteArray();
    peer.offset = 0;
    ++m_sent;
    peer.since = BenchClock::now();
    peer.state = m_plan.closeWhenSent ? State::Draining : State::Holding;
}

void Crowd::ServerClosed(Peer& peer) {
    // A connection lost before its setup is complete counts as failed and gets no entry in the
    // closing times.
    if (peer.state == State::Connecting || peer.state == State::LoggingIn) {
        Drop(peer, true);
        return;
    }
    ++m_closedByServer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closedAfter.push_back(
            std::chrono::duration<double>(BenchClock::now() - m_started).count());
    }
    Drop(peer, false);
}

void Crowd::Drop(Peer& peer, bool failed) {
    // Reads the state before it becomes Done below; the other order would leave the setup slot
    // taken.
    if (peer.state == State::Connecting || peer.state == State::LoggingIn) --m_settingUp;
    if (failed) ++m_failed;
    if (failed || m_plan.reset) ResetOnClose(peer.fd);
    ::close(peer.fd);  // also leaves the epoll set
    peer.fd = -1;
    peer.state = State::Done;
    peer.out = QByteArray();
    peer.in = QByteArray();
    --m_open;
}

void Crowd::CheckTimes() {
    const auto now = BenchClock::now();
    // Counted afresh on each pass, so the figure can also fall as holding peers are closed.
    int delivered = 0;
    for (Peer& peer : m_peers) {
        if (peer.fd < 0) continue;
        int unsent = 0;
        if (m_plan.countDelivered && peer.state == State::Holding &&
            ::ioctl(peer.fd, SIOCOUTQ, &unsent) == 0 && unsent == 0)
            ++delivered;
        if ((peer.state == State::Connecting || peer.state == State::LoggingIn) &&
            now - peer.since > m_plan.setUpWait) {
            Drop(peer, true);
        } else if (peer.state == State::Draining) {
            // Closing waits for an empty send queue because a reset would discard what is still in
            // it. A failed query or the time limit ends the wait as well, and the peer still
            // counts as finished.
            int queued = 0;
            if (::ioctl(peer.fd, SIOCOUTQ, &queued) != 0 || queued == 0 ||
                now - peer.since > kDrainAtMost) {
                ++m_finished;
                Drop(peer, false);
            }
        }
    }
    m_delivered = delivered;
}

void Crowd::Trickle() {
    const QByteArray bytes(m_plan.trickleBytes, 't');
    for (Peer& peer : m_peers) {
        if (peer.fd < 0 || peer.state != State::Holding) continue;
        int size = int(bytes.size());
        // With trickleBytes 1000 and trickleAtMost 2500 a peer sends 1000, 1000 and 500, then is
        // skipped. Only bytes the socket accepted count, so a full send queue uses up none of the
        // allowance.
        if (m_plan.trickleAtMost > 0) size = std::min(size, m_plan.trickleAtMost - peer.trickled);
        if (size <= 0) continue;
        const ssize_t n =
            ::send(peer.fd, bytes.constData(), std::size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            peer.trickled += int(n);
            m_bytesWritten += std::uint64_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ServerClosed(peer);
        }
    }
}
