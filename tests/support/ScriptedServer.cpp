/*
 * Plays a server on a loopback port for one client connection, answering connect requests with an
 * acceptance or a refusal and recording the other packets it decodes. The constructor listens
 * before it starts the serving thread, so a client can connect as soon as the port is known. That
 * thread appends packets under the mutex, and the query methods work on a copy taken under the
 * same mutex, so they may be called while the connection is live. The destructor ends the
 * connection and joins the thread.
 */
#include "FarmTestSupport/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"

namespace farmtest {

ScriptedServer::ScriptedServer(bool refuse) : ScriptedServer(Options{refuse, false}) {}

ScriptedServer::ScriptedServer(const Options& options) : m_options(options) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen, 4);
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

// Shutting down the listener wakes a thread still in accept4, and dropping the client wakes one in
// recv; without both the join could wait forever. The listener is closed only after the join, when
// the thread no longer uses its number.
ScriptedServer::~ScriptedServer() {
    ::shutdown(m_listen, SHUT_RDWR);
    DropClient();
    m_thread.join();
    ::close(m_listen);
}

std::vector<fhnr::Packet> ScriptedServer::Packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

std::vector<fhnr::Packet> ScriptedServer::PacketsOtherThan(
    std::initializer_list<std::uint32_t> codes) {
    std::vector<fhnr::Packet> packets = Packets();
    packets.erase(std::remove_if(packets.begin(), packets.end(),
                                 [&](const fhnr::Packet& packet) {
                                     return std::find(codes.begin(), codes.end(),
                                                      packet.header.messageID) != codes.end();
                                 }),
                  packets.end());
    return packets;
}

QStringList ScriptedServer::Commands() {
    QStringList texts;
    for (const fhnr::Packet& packet : Packets()) {
        if (packet.header.messageID != fhnr::CLIENT_CMD_STRING) continue;
        QString text;
        if (fhnr::DecodeText(packet.payload, &text)) texts << text;
    }
    return texts;
}

bool ScriptedServer::Received(std::uint32_t code) {
    for (const fhnr::Packet& packet : Packets())
        if (packet.header.messageID == code) return true;
    return false;
}

void ScriptedServer::DropClient() {
    // Under the lock the socket is still open: the serving thread closes it only after
    // clearing m_client under the same lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_client >= 0) ::shutdown(m_client, SHUT_RDWR);
}

void ScriptedServer::Reply(int client, std::uint32_t code) {
    const QByteArray reply = fhnr::MakePacket(code).ToBytes();
    (void)::send(client, reply.constData(), std::size_t(reply.size()), MSG_NOSIGNAL);
}

// Serving thread: reads until the client or DropClient ends the connection.
void ScriptedServer::Serve() {
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_client = client;
    }
    fhnr::PacketFramer framer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::vector<fhnr::Packet> packets;
        // Bytes the framer rejects end the connection, and any packets handed out by that same
        // call are not recorded.
        if (!framer.Feed(buffer, std::size_t(n), &packets)) break;
        for (const fhnr::Packet& packet : packets) {
            const std::uint32_t code = packet.header.messageID;
            if (code == fhnr::CLIENT_CONNECT) {
                Reply(client, m_options.refuse ? fhnr::CLIENT_CONNECT_REFUSED
                                               : fhnr::CLIENT_CONNECT_ACCEPTED);
                // Connect requests are answered but not recorded, so Packets does not show them.
                continue;
            }
            // A disconnect request is recorded either way and the loop reads on, leaving it to the
            // client to close.
            if (code == fhnr::CLIENT_DISCONNECT && m_options.acknowledgeDisconnect)
                Reply(client, fhnr::CLIENT_DISCONNECT_ACK);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_packets.push_back(packet);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_client = -1;
    }
    ::close(client);
}

}  // namespace farmtest
