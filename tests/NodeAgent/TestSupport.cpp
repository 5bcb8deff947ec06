/*
 * Gives the tests a loopback TCP link that speaks in whole packets, and finds the folder of the
 * running test program. A LoopbackListener takes a port from the system and turns an accepted
 * connection into a RawClient, which owns the socket from then on and closes it when destroyed.
 * RawClient keeps received bytes in a buffer between calls, because packet borders and socket
 * reads need not coincide. Waits for input go through poll with a time limit, so a silent peer
 * yields false or null and does not hang the test.
 */
#include "TestSupport.h"

#include <QFileInfo>

namespace testsupport {

// /proc/self/exe is a link to the running program, so the result does not depend on the current
// folder.
QString ProgramsFolder() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath(); }

}  // namespace testsupport

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AgentTestSupport.h"
#include "fhnr/PacketFramer.h"

namespace testsupport {

// A refused connection leaves fd_ at -1, which the destructor takes to mean there is nothing to
// close.
RawClient::RawClient(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

std::unique_ptr<RawClient> RawClient::Adopt(int fd) {
    std::unique_ptr<RawClient> client(new RawClient);
    client->fd_ = fd;
    return client;
}

bool RawClient::SendBytes(const QByteArray& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end the
    // test program. A partial send counts as failure too.
    return send(fd_, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
}

LoopbackListener::LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in the address is still 0, so bind lets the system choose a free one and
    // getsockname reads it back. Parallel test programs therefore don't compete for a fixed port.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<RawClient> LoopbackListener::Accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give null.
    if (poll(&p, 1, timeoutMs) <= 0) return nullptr;
    const int fd = accept(fd_, nullptr, nullptr);
    if (fd < 0) return nullptr;
    return RawClient::Adopt(fd);
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

bool RawClient::Send(const fhnr::Packet& packet) {
    const QByteArray bytes = packet.ToBytes();
    return send(fd_, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
}

// Looks in the buffer before it waits, so a packet that is already complete is returned without
// touching the socket. On false, the bytes of an unfinished packet stay buffered for the next
// call.
bool RawClient::Receive(fhnr::Packet* packet, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (buffer_.size() >= 48) {
            const fhnr::PacketHeader h =
                fhnr::PacketHeader::Parse(reinterpret_cast<const std::uint8_t*>(buffer_.constData()));
            // A packet is its 48-byte header plus dataLength bytes. With dataLength 10 and 60
            // bytes buffered, 58 are taken and 2 remain as the start of the next packet.
            if (buffer_.size() >= 48 + static_cast<qsizetype>(h.dataLength)) {
                packet->header = h;
                packet->payload = buffer_.mid(48, h.dataLength);
                buffer_.remove(0, 48 + h.dataLength);
                return true;
            }
        }
        // The remaining time is computed anew on each pass, so a peer sending in small pieces
        // can't stretch the wait beyond the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer_.append(chunk, n);
    }
}

bool RawClient::WaitForClose(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
        // Data that arrives before the close is thrown away; the end of the stream or a receive
        // error counts as closed.
        if (n <= 0) return true;
    }
}

}  // namespace testsupport
