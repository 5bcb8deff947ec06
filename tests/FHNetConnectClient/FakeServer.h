// A scripted server for the library's tests: listens on 127.0.0.1 (port chosen by the system),
// answers CLIENT_CONNECT (accept or refuse, or stay silent) and records every packet it reads.
// Tests wait for packets with a deadline and send whatever they script.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

namespace fhnr::test {

// Serves a single connection on its own thread. That thread reads and records packets while the
// test thread waits on cv_ and sends; mutex_ guards the state they share.
class FakeServer {
public:
    // Silent still reads and records the connect packet but sends no reply, which lets a test run
    // into the client's own timeout.
    enum class Handshake { Accept, Refuse, Silent };

    explicit FakeServer(Handshake handshake = Handshake::Accept) : handshake_(handshake) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, so sin_port is 0 and bind picks a free port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 16);
        // getsockname reads the buffer size from len and then fills in the chosen port, which is
        // known before the constructor returns.
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket is listening and port_ is set, because Serve uses the
        // members at once.
        thread_ = std::thread([this] { Serve(); });
    }

    ~FakeServer() {
        ::shutdown(listen_, SHUT_RDWR);
        // The two shutdowns wake Serve from accept4 or recv, so that join can return. The
        // listening descriptor is closed only after the thread has ended.
        CloseClient();
        thread_.join();
        ::close(listen_);
    }

    unsigned short Port() const { return port_; }

    // Waits for the next packet with this code (earlier packets of other codes are kept).
    std::optional<Packet> WaitFor(std::uint32_t code, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Packet> found;
        // The predicate runs under the lock and also takes the packet out, so each packet is
        // handed out once and packets of equal code come in arrival order. On timeout found stays
        // empty.
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (auto it = received_.begin(); it != received_.end(); ++it) {
                if (it->header.messageID == code) {
                    found = std::move(*it);
                    received_.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Returns false if the deadline passes first. The flag is never reset, so a call made after
    // the client left returns true at once.
    bool WaitForClientGone(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return clientGone_; });
    }

    bool Send(const Packet& packet) { return SendRaw(packet.ToBytes()); }
    bool Send(std::uint32_t code, const Uuid& session = Uuid(), const Uuid& task = Uuid(),
              std::uint32_t parameter = 0, const QByteArray& payload = QByteArray()) {
        return Send(MakePacket(code, session, task, parameter, payload));
    }
    bool SendRaw(const QByteArray& bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Lets a test send before the client has connected. Once the client is gone client_ is -1
        // again, so a call then waits the full 5 seconds and returns false.
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return client_ >= 0; });
        if (client_ < 0) return false;
        // Sent under the lock, so Serve cannot close the descriptor meanwhile. MSG_NOSIGNAL turns
        // a broken connection into an error instead of SIGPIPE, and a partial send counts as
        // failure.
        return ::send(client_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) ==
               bytes.size();
    }

    void CloseClient() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only shuts the connection down; Serve then sees recv end, closes the descriptor and sets
        // clientGone_.
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }

    // Answers every text command "ConnectionFlush" with INFO_CONNECTION_FLUSH (on by default).
    void SetAnswerFlush(bool answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answerFlush_ = answer;
    }
    // The parameter of those answers (kFlushStored by default).
    void SetFlushParameter(std::uint32_t parameter) {
        std::lock_guard<std::mutex> lock(mutex_);
        flushParameter_ = parameter;
    }

private:
    void Serve() {
        // Accepts once. Further clients may connect, as the backlog is 16, but are not served.
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Published under the lock, then notified, to release a SendRaw that is waiting for a
            // client.
            client_ = fd;
            cv_.notify_all();
        }
        PacketFramer framer;
        std::vector<Packet> packets;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // 0 means the peer closed and a negative value is an error; both end the connection,
            // as does a stream the framer rejects.
            if (n <= 0) break;
            packets.clear();
            if (!framer.Feed(buffer, static_cast<std::size_t>(n), &packets)) break;
            // One read may complete several packets or none; they are handled in the order of the
            // stream.
            for (Packet& p : packets) OnPacket(std::move(p));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set in the same locked section that closes client_ and resets it to -1, so a waiter sees
        // both changes together.
        clientGone_ = true;
        cv_.notify_all();
        ::close(client_);
        client_ = -1;
    }

    // Replies first and records afterwards: when WaitFor returns the connect packet, the handshake
    // reply has already been sent, and anything the test sends next follows it.
    void OnPacket(Packet&& p) {
        const std::uint32_t code = p.header.messageID;
        if (code == CLIENT_CONNECT && handshake_ != Handshake::Silent) {
            const QByteArray reply =
                PacketHeader(handshake_ == Handshake::Accept ? CLIENT_CONNECT_ACCEPTED
                                                             : CLIENT_CONNECT_REFUSED)
                    .ToBytes();
            ::send(client_, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
        }
        bool flush = false;
        PacketHeader answer(INFO_CONNECTION_FLUSH);
        if (code == CLIENT_CMD_STRING) {
            QString text;
            DecodeText(p.payload, &text);
            // The lock covers just the two flush settings, which a test may change while the
            // thread runs; the answer is sent after it is released.
            std::lock_guard<std::mutex> lock(mutex_);
            flush = answerFlush_ && text == QStringLiteral("ConnectionFlush");
            answer.parameter = flushParameter_;
        }
        if (flush) {
            const QByteArray reply = answer.ToBytes();
            ::send(client_, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(p));
        cv_.notify_all();
    }

    // Fixed at construction, so Serve's thread reads it without the lock.
    Handshake handshake_;
    int listen_ = -1;
    // -1 while no client is connected; changed under mutex_.
    int client_ = -1;
    unsigned short port_ = 0;
    bool clientGone_ = false;
    bool answerFlush_ = true;
    std::uint32_t flushParameter_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Packets not yet claimed by WaitFor, oldest first.
    std::deque<Packet> received_;
    std::thread thread_;
};

// Waits until pred() holds or the deadline passes; returns pred().
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000) {
    // steady_clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // Checks once more at the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace fhnr::test
