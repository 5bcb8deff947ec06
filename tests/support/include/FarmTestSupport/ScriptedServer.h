// ScriptedServer: plays the queue server for a program's client end, on 127.0.0.1.
//
// It accepts one client, answers its CLIENT_CONNECT (accepted, or refused when asked),
// optionally acknowledges CLIENT_DISCONNECT, and records every other packet in arrival order.
// DropClient closes the client's socket to play a server that went away. Thread-safe: the
// serving thread records, test threads read.
//
//   farmtest::ScriptedServer server;
//   connect the program under test to 127.0.0.1:server.Port(), then
//   farmtest::WaitUntil([&] { return server.Received(fhnr::CLIENT_CMD_REQTASKLIST); });
#pragma once

#include <QStringList>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "fhnr/PacketHeader.h"

namespace farmtest {

class ScriptedServer {
public:
    struct Options {
        bool refuse = false;                 // answer CLIENT_CONNECT with CLIENT_CONNECT_REFUSED
        bool acknowledgeDisconnect = false;  // answer CLIENT_DISCONNECT with its ACK
    };

    explicit ScriptedServer(bool refuse = false);
    explicit ScriptedServer(const Options& options);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return m_port; }

    // Every packet after the handshake, CLIENT_DISCONNECT included.
    std::vector<fhnr::Packet> Packets();
    // The same without the codes given (subscriptions, a disconnect and the like).
    std::vector<fhnr::Packet> PacketsOtherThan(std::initializer_list<std::uint32_t> codes);
    // The texts of the CLIENT_CMD_STRING packets received so far.
    QStringList Commands();
    bool Received(std::uint32_t code);
    // Closes the client's socket: the client sees the server go away.
    void DropClient();

private:
    void Serve();
    void Reply(int client, std::uint32_t code);

    const Options m_options;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;  // guards m_client and m_packets
    int m_client = -1;   // the accepted socket while the serving thread reads it
    std::vector<fhnr::Packet> m_packets;
    std::thread m_thread;
};

}  // namespace farmtest
