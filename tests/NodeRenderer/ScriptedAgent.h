// ScriptedAgent: the node agent's end of the worker link, played by a test.
//
// Listens on 127.0.0.1 (port chosen by the system), accepts one worker and exchanges
// whole packets with it through the shared codec. Every wait has a deadline; nothing
// sleeps. Used from the test's thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

class ScriptedAgent {
public:
    ScriptedAgent();
    ~ScriptedAgent();

    unsigned short Port() const { return port_; }
    bool Accept(int timeoutMs = 15000);
    bool Send(const fhnr::Packet& packet);
    // The next packet, or nothing when none arrived in time or the worker closed the link.
    std::optional<fhnr::Packet> Next(int timeoutMs = 15000);
    // Reads until a packet with this code arrives; the packets before it go to *skipped.
    std::optional<fhnr::Packet> WaitFor(std::uint32_t code,
                                        std::vector<fhnr::Packet>* skipped = nullptr,
                                        int timeoutMs = 15000);
    // True once the worker has closed its end (waits up to timeoutMs).
    bool WaitForClose(int timeoutMs = 15000);
    void Close();

    // Answers the worker's handshake: CLIENT_CONNECT -> ACCEPTED (or REFUSED), then
    // reads AGENT_REGISTER. Returns the peer name of CLIENT_CONNECT (empty on failure).
    QString Handshake(bool accept = true, QString* dataType = nullptr);

private:
    int listener_ = -1;
    int peer_ = -1;
    unsigned short port_ = 0;
    fhnr::PacketFramer framer_;
    std::deque<fhnr::Packet> pending_;
    bool closed_ = false;
};
