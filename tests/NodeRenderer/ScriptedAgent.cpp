/*
 * Plays the node agent over a loopback socket: the constructor listens, Accept takes a connection,
 * and packets then leave through Send and arrive through Next. Next feeds received bytes to
 * framer_ and queues whole packets in pending_. WaitFor, WaitForClose and Handshake all read
 * through Next, so a packet one of them takes is gone for the others. closed_ is set when the
 * stream ends, fails or cannot be framed, and nothing here clears it.
 */
#include "ScriptedAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using Clock = std::chrono::steady_clock;

ScriptedAgent::ScriptedAgent() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // On failure port_ stays 0, which is how a test can tell that nothing is listening.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0)
        return;
    // The socket was bound to port 0, so its real port is known only now and has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

ScriptedAgent::~ScriptedAgent() {
    Close();
    if (listener_ >= 0) ::close(listener_);
}

void ScriptedAgent::Close() {
    if (peer_ >= 0) ::close(peer_);
    // Without the reset, the destructor's own Close would close the same descriptor number a
    // second time.
    peer_ = -1;
}

bool ScriptedAgent::Accept(int timeoutMs) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
}

bool ScriptedAgent::Send(const fhnr::Packet& packet) {
    const QByteArray bytes = packet.ToBytes();
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes: 100 bytes accepted as 60 and then 40 need two
        // rounds. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
        const ssize_t n =
            ::send(peer_, bytes.constData() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

std::optional<fhnr::Packet> ScriptedAgent::Next(int timeoutMs) {
    // One deadline covers all rounds, so a packet arriving in pieces cannot stretch the wait.
    // Packets already queued are returned even after closed_ is set.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending_.empty() && !closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{peer_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        char buffer[65536];
        const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            break;
        }
        std::vector<fhnr::Packet> packets;
        if (!framer_.Feed(buffer, static_cast<std::size_t>(n), &packets)) {
            closed_ = true;
            break;
        }
        // One read can complete several packets; the rest wait here in arrival order for later
        // calls.
        for (auto& packet : packets) pending_.push_back(std::move(packet));
    }
    if (pending_.empty()) return std::nullopt;
    fhnr::Packet packet = std::move(pending_.front());
    pending_.pop_front();
    return packet;
}

std::optional<fhnr::Packet> ScriptedAgent::WaitFor(std::uint32_t code,
                                                   std::vector<fhnr::Packet>* skipped,
                                                   int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Only the time left is passed on, so skipped packets do not restart the wait.
        std::optional<fhnr::Packet> packet = Next(static_cast<int>(left.count()));
        if (!packet) return std::nullopt;
        if (packet->header.messageID == code) return packet;
        if (skipped) skipped->push_back(std::move(*packet));
    }
}

bool ScriptedAgent::WaitForClose(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        Next(static_cast<int>(left.count()));
        // Packets read while waiting are dropped, and a later Next will not see them.
        pending_.clear();
    }
    return true;
}

QString ScriptedAgent::Handshake(bool accept, QString* dataType) {
    std::optional<fhnr::Packet> connect = Next();
    if (!connect || connect->header.messageID != fhnr::CLIENT_CONNECT) return QString();
    QString name;
    fhnr::DecodeText(connect->payload, &name);
    Send(fhnr::MakePacket(accept ? fhnr::CLIENT_CONNECT_ACCEPTED : fhnr::CLIENT_CONNECT_REFUSED));
    if (!accept) return name;
    // Packets that come before AGENT_REGISTER are discarded, as no skipped list is given.
    std::optional<fhnr::Packet> reg = WaitFor(fhnr::AGENT_REGISTER);
    if (!reg) return QString();
    if (dataType) fhnr::DecodeText(reg->payload, dataType);
    return name;
}
