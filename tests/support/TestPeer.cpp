// TestPeer: blocking loopback peer over the shared packet codec.
#include "FarmTestSupport/TestPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "fhnr/Client.h"
#include "fhnr/Connection.h"
#include "fhnr/Payload.h"
#include "fhnr/ServerSession.h"
#include "fhnr/ServerTask.h"

namespace farmtest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Fractions are cut: 0.9 ms
// left gives 0.
int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : int(left.count());
}

}  // namespace

TestPeer::~TestPeer() {
    Close();
}

// The connect is done in non-blocking mode so that poll can bound it by timeoutMs; the socket is
// blocking again afterwards, which SendRaw relies on.
bool TestPeer::Connect(std::uint16_t port, int timeoutMs) {
    Close();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, MsLeft(deadline)) == 1) {
            // Poll reports a failed connect as writable too, so the result is read from SO_ERROR.
            // When poll times out, rc keeps its failure value.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
            rc = error == 0 ? 0 : -1;
        }
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    if (rc != 0) {
        Close();
        return false;
    }
    return Adopt(m_fd);
}

// Takes ownership of the descriptor and starts with a fresh framer and no kept packets, so nothing
// from an earlier connection carries over. Connect passes the descriptor already held, which must
// not be closed here.
bool TestPeer::Adopt(int connectedFd) {
    if (connectedFd != m_fd) Close();
    m_fd = connectedFd;
    if (m_fd < 0) return false;
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_framer = fhnr::PacketFramer();
    m_kept.clear();
    m_ended = false;
    return true;
}

void TestPeer::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed connection into a false result instead of a SIGPIPE that could end the test
// process. The bytes go out as given, so they need not form a packet.
bool TestPeer::SendRaw(const QByteArray& bytes) {
    if (m_fd < 0) return false;
    const char* data = bytes.constData();
    std::size_t left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::send(m_fd, data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TestPeer::Send(const fhnr::Packet& packet) {
    return SendRaw(packet.ToBytes());
}

bool TestPeer::Send(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task,
                    std::uint32_t parameter, const QByteArray& payload) {
    return Send(fhnr::MakePacket(code, session, task, parameter, payload));
}

// Does one poll and at most one recv. True means the socket was read or the read was interrupted,
// not that a whole packet arrived: m_kept may be unchanged.
bool TestPeer::ReadSome(int timeoutMs) {
    if (m_fd < 0 || m_ended) return false;
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        m_ended = true;
        return false;
    }
    std::vector<fhnr::Packet> packets;
    const bool ok = m_framer.Feed(buffer, static_cast<std::size_t>(n), &packets);
    for (auto& packet : packets) m_kept.push_back(std::move(packet));
    // Packets handed out before the framer failed are kept; m_ended stops further reading but not
    // the taking of those.
    if (!ok) m_ended = true;
    return true;
}

// Kept packets come first, in order of arrival, and are handed out even after the connection has
// ended.
bool TestPeer::Next(fhnr::Packet* out, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_kept.empty()) {
        if (m_ended || MsLeft(deadline) == 0) return false;
        ReadSome(MsLeft(deadline));
    }
    if (out) *out = m_kept.front();
    m_kept.pop_front();
    return true;
}

// Takes the first packet with this code and leaves the others kept in order. ReadSome only
// appends, so checked stays valid: with two other packets kept, the first pass ends at 2 and the
// next starts at index 2.
bool TestPeer::WaitFor(std::uint32_t code, fhnr::Packet* out, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t checked = 0;
    // The socket is looked at once even when the time is already up (a short wait rounds down
    // to none), so a packet that has arrived is found.
    bool looked = false;
    for (;;) {
        for (; checked < m_kept.size(); ++checked) {
            if (m_kept[checked].header.messageID != code) continue;
            if (out) *out = m_kept[checked];
            m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(checked));
            return true;
        }
        if (m_ended || (looked && MsLeft(deadline) == 0)) return false;
        ReadSome(MsLeft(deadline));
        looked = true;
    }
}

// Also true when the framer rejected the bytes, since that sets m_ended as well. Packets read
// while waiting are kept for later calls.
bool TestPeer::WaitClosed(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // What has arrived is read first, so that even a wait of 0 tells whether the other
        // side has closed by now.
        while (!m_ended && ReadSome(0)) {
        }
        if (m_ended) return true;
        if (MsLeft(deadline) == 0) return false;
        ReadSome(MsLeft(deadline));
    }
}

// Looks only at packets already read; Sync or a wait has to come first to bring in newer ones.
std::vector<fhnr::Packet> TestPeer::TakeKept(std::uint32_t code) {
    std::vector<fhnr::Packet> taken;
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        if (it->header.messageID == code) {
            taken.push_back(*it);
            it = m_kept.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// The flush reply serves as a marker: other packets read before it stay kept, so TakeKept can look
// at them afterwards. A flush reply still kept from earlier would be taken instead.
bool TestPeer::Sync(int timeoutMs) {
    return SendCommand(QStringLiteral("ConnectionFlush")) &&
           WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr, timeoutMs);
}

// True when the first answer, accepted or refused, is the expected one, so a test can also expect
// a refusal. The version is written into the header after MakePacket, which lets a caller announce
// any number.
bool TestPeer::Handshake(const QString& name, std::uint32_t version, std::uint32_t expectReply) {
    fhnr::Packet packet = fhnr::MakePacket(fhnr::CLIENT_CONNECT, fhnr::Uuid(), fhnr::Uuid(), 0,
                                           fhnr::EncodeText(name));
    packet.header.version = version;
    if (!Send(packet)) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDefaultWaitMs);
    for (;;) {
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            const std::uint32_t code = it->header.messageID;
            if (code != fhnr::CLIENT_CONNECT_ACCEPTED && code != fhnr::CLIENT_CONNECT_REFUSED)
                continue;
            m_kept.erase(it);
            return code == expectReply;
        }
        if (m_ended || MsLeft(deadline) == 0) return false;
        ReadSome(MsLeft(deadline));
    }
}

bool TestPeer::RegisterAgent(const QString& name, const QString& type) {
    return Handshake(name) &&
           Send(fhnr::AGENT_REGISTER, fhnr::Uuid(), fhnr::Uuid(), 0, fhnr::EncodeText(type)) &&
           Sync();
}

bool TestPeer::SetMonitorFlags(std::uint32_t flags) {
    return Send(fhnr::CLIENT_MONITOR_SETFLAGS, fhnr::Uuid(), fhnr::Uuid(), 0,
                fhnr::EncodeValue(flags)) &&
           Sync();
}

bool TestPeer::SendCommand(const QString& text) {
    return Send(fhnr::CLIENT_CMD_STRING, fhnr::Uuid(), fhnr::Uuid(), 0, fhnr::EncodeText(text));
}

// The packets carry the values 0 to count - 1, so a count of 3 gives 0, 1 and 2, joined in one
// block that a single SendRaw can send.
QByteArray LoggedCommands(int count) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += fhnr::MakePacket(fhnr::CLIENT_MONITOR_CLEARFLAGS, {}, {}, 0,
                                  fhnr::EncodeValue(std::uint32_t(i)))
                     .ToBytes();
    return bytes;
}

// Returns a default Uuid when a step fails.
fhnr::Uuid SubmitOneTask(std::uint16_t port, const QString& agentType, const char* sessionName) {
    std::unique_ptr<fhnr::Connection> client(
        fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), port, nullptr, 5000));
    if (!client) return fhnr::Uuid();
    // Declared after the client and so destroyed before it: the session does not outlive its
    // connection.
    std::unique_ptr<fhnr::ServerSession> session(
        client->CreateSession(fhnr::SessionName("tests", "owner", sessionName)));
    if (!session || !session->SetSessionData(agentType, QByteArray("session"))) return fhnr::Uuid();
    fhnr::ServerTask task =
        session->CreateTask(fhnr::TaskDescription("render", "frame", "out.png"));
    if (!task.SetTaskData(QStringLiteral("fhd::snapshot"), QByteArray("<snapshot/>")) ||
        !task.Execute(agentType))
        return fhnr::Uuid();
    return task.GetID();
}

}  // namespace farmtest
