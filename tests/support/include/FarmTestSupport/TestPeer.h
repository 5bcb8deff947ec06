// TestPeer: a blocking TCP peer that speaks the farm's packets, for tests.
//
// It can play any role towards a server (client, monitor, agent) or towards a program that
// plays the server (a worker link). Every wait has a deadline; nothing sleeps a fixed time.
// Packets that arrive while the test waits for another code are kept, in order, for later
// waits. Not thread-safe: one test thread per peer.
//
//   TestPeer peer;
//   ASSERT_TRUE(peer.Connect(port));
//   ASSERT_TRUE(peer.Handshake("tester"));              // CLIENT_CONNECT -> ACCEPTED
//   peer.SetMonitorFlags(fhnr::MONITOR_FLAG_TASK);
//   fhnr::Packet p;
//   ASSERT_TRUE(peer.WaitFor(fhnr::EVENT_TASK_CREATED, &p));
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <vector>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Uuid.h"

namespace farmtest {

// Generous on purpose: a loaded two-core machine running the whole suite in parallel can
// stall a thread for seconds, and a wait whose condition comes early ends at once.
constexpr int kDefaultWaitMs = 30000;

class TestPeer {
public:
    TestPeer() = default;
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Connects to 127.0.0.1:port.
    bool Connect(std::uint16_t port, int timeoutMs = kDefaultWaitMs);
    // Speaks through a socket connected elsewhere (for example one another user created);
    // the peer owns and closes it from now on. False for -1.
    bool Adopt(int connectedFd);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }

    // Whole bytes as given (blocking until all are written or the socket fails).
    bool SendRaw(const QByteArray& bytes);
    bool Send(const fhnr::Packet& packet);
    bool Send(std::uint32_t code, const fhnr::Uuid& session = fhnr::Uuid(),
              const fhnr::Uuid& task = fhnr::Uuid(), std::uint32_t parameter = 0,
              const QByteArray& payload = QByteArray());

    // The first packet of the code (earlier kept packets first). False at the deadline or
    // when the connection ends first.
    bool WaitFor(std::uint32_t code, fhnr::Packet* out = nullptr, int timeoutMs = kDefaultWaitMs);
    // The next packet of any code.
    bool Next(fhnr::Packet* out, int timeoutMs = kDefaultWaitMs);
    // True once the other side closed the connection (end of stream or reset); with a time-out
    // of 0, whether it has closed by now.
    bool WaitClosed(int timeoutMs = kDefaultWaitMs);
    // A barrier: sends the text command "ConnectionFlush" and waits for its reply, so that
    // everything the server sent before is kept. Needs an accepted connection.
    bool Sync(int timeoutMs = kDefaultWaitMs);
    // Kept packets (arrived, not yet taken by a wait) and taking them.
    const std::deque<fhnr::Packet>& Kept() const { return m_kept; }
    std::vector<fhnr::Packet> TakeKept(std::uint32_t code);
    void ClearKept() { m_kept.clear(); }

    // --- roles --------------------------------------------------------------------------
    // CLIENT_CONNECT with the name (and version) and waits for ACCEPTED or REFUSED; true when
    // the reply was the expected one.
    bool Handshake(const QString& name, std::uint32_t version = fhnr::PACKET_VERSION,
                   std::uint32_t expectReply = fhnr::CLIENT_CONNECT_ACCEPTED);
    // Handshake, then AGENT_REGISTER with the type, then Sync.
    bool RegisterAgent(const QString& name, const QString& type);
    // CLIENT_MONITOR_SETFLAGS, then Sync.
    bool SetMonitorFlags(std::uint32_t flags);
    // CLIENT_CMD_STRING with the text.
    bool SendCommand(const QString& text);

private:
    // Reads what arrives within the time left; false on end of stream, error or deadline.
    bool ReadSome(int timeoutMs);

    int m_fd = -1;
    fhnr::PacketFramer m_framer;
    std::deque<fhnr::Packet> m_kept;
    bool m_ended = false;
};

// count commands for a logged-in client to send at once, as bytes: CLIENT_MONITOR_CLEARFLAGS,
// each with another value, so each is a log record of its own ("CLIENT_MONITOR: Clear flags")
// and changes nothing else.
QByteArray LoggedCommands(int count);

// Through the connection library, as a client application does: one session (session data
// of agentType) with one task (a snapshot) that the server is asked to run on an agent of
// agentType. Returns the task's id; null when a step fails.
fhnr::Uuid SubmitOneTask(std::uint16_t port, const QString& agentType, const char* sessionName);

}  // namespace farmtest
