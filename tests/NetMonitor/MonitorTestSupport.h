// Shared pieces of the console pipeline tests: a scripted loopback server that accepts the
// connection library's handshake and records every packet it receives, a thread-safe line
// recorder, a listener that writes each ITaskListener / IAgentListener call as one line, and
// short printable ids.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "NetMonitor/IAgentListener.h"
#include "NetMonitor/ITaskListener.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Uuid.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace monitortest {

// Id n as "00000000-0000-0000-0000-<n as 12 decimal digits>"; IdText gives n back.
inline fhnr::Uuid Id(int n) {
    // The number is padded to twelve decimal digits, so Id(101) ends in 000000000101. Decimal
    // digits are also valid hex digits, which keeps the text parseable as an id.
    return fhnr::Uuid::fromString(
        QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}
// Short form for expected lines: Id(101) prints as 101, while an id that Id() could not have built
// prints in full, so a real server id is never cut down to its tail.
inline QString IdText(const fhnr::Uuid& id) {
    if (id.isNull()) return QStringLiteral("null");
    bool small = false;
    // The last twelve characters must parse as a decimal number; a tail with a hex letter such as
    // 0000000000ab clears small and the whole id is printed.
    const qlonglong n = id.toString().right(12).toLongLong(&small);
    // Rebuilding the id from n and comparing rejects ids whose tail happens to be all digits but
    // whose front part is not zero, and also numbers too large for an int.
    return small && id == Id(static_cast<int>(n)) ? QString::number(n) : id.toString();
}

// Polls the condition until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0,
    // and a change during the last sleep is still seen before giving up.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lines are appended by whichever thread makes the listener call and read by the test thread; one
// mutex guards the list and the condition variable wakes waiters on every Add. Lines stay until
// Take, so a wait also succeeds on something recorded before it began.
class Recorder {
public:
    void Add(const QString& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.append(line);
        m_cv.notify_all();
    }
    // The test runs with m_mutex held and sees the whole list, not just new lines. It must not
    // call back into this Recorder, since the mutex is not recursive and the thread would block on
    // itself.
    bool WaitFor(const std::function<bool(const QStringList&)>& test, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return test(m_lines); });
    }
    bool WaitForLine(const QString& line, int timeoutMs = 10000) {
        return WaitFor([&](const QStringList& lines) { return lines.contains(line); }, timeoutMs);
    }
    QStringList Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Swapping under the lock hands over each line exactly once: a line added at the same moment
    // is either in this result or left for the next Take.
    QStringList Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        QStringList lines;
        lines.swap(m_lines);
        return lines;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    QStringList m_lines;
};

// Every call as "<Operation> <args...>", ids as IdText.
class RecordingListener : public ITaskListener, public IAgentListener {
public:
    Recorder calls;

    void TaskCreated(fhnr::Uuid t, fhnr::Uuid s, QString d, QString dest, QString owner) override {
        Add({"TaskCreated", IdText(t), IdText(s), d, dest, owner});
    }
    void TaskDestroyed(fhnr::Uuid t) override { Add({"TaskDestroyed", IdText(t)}); }
    void TaskQueuing(fhnr::Uuid t) override { Add({"TaskQueuing", IdText(t)}); }
    void TaskStopped(fhnr::Uuid t) override { Add({"TaskStopped", IdText(t)}); }
    void TaskCancelled(fhnr::Uuid t) override { Add({"TaskCancelled", IdText(t)}); }
    void TaskAssigned(fhnr::Uuid t, QString agent, QString start) override {
        Add({"TaskAssigned", IdText(t), agent, start});
    }
    void TaskStarting(fhnr::Uuid t) override { Add({"TaskStarting", IdText(t)}); }
    void TaskActive(fhnr::Uuid t) override { Add({"TaskActive", IdText(t)}); }
    void TaskComplete(fhnr::Uuid t, unsigned int ms) override {
        Add({"TaskComplete", IdText(t), QString::number(ms)});
    }
    void TaskFailed(fhnr::Uuid t, unsigned int code, QString message) override {
        Add({"TaskFailed", IdText(t), QString::number(code), message});
    }
    void TaskProgressUpdate(fhnr::Uuid t, int p) override {
        Add({"TaskProgressUpdate", IdText(t), QString::number(p)});
    }
    void TaskWarning(fhnr::Uuid t, int level) override {
        Add({"TaskWarning", IdText(t), QString::number(level)});
    }
    void TaskResultReceived(fhnr::Uuid t, unsigned int n, QString path) override {
        Add({"TaskResultReceived", IdText(t), QString::number(n), path});
    }
    void TaskOrderSwapped(fhnr::Uuid a, fhnr::Uuid b) override {
        Add({"TaskOrderSwapped", IdText(a), IdText(b)});
    }
    void CompletedTaskRestored(fhnr::Uuid t, fhnr::Uuid s, QString details) override {
        Add({"CompletedTaskRestored", IdText(t), IdText(s), details});
    }
    void AgentConnected(QString a) override { Add({"AgentConnected", a}); }
    void AgentDisconnected(QString a) override { Add({"AgentDisconnected", a}); }
    void AgentAssigned(QString a, fhnr::Uuid s) override { Add({"AgentAssigned", a, IdText(s)}); }
    void AgentStatusChanged(QString a, bool enabled) override {
        Add({"AgentStatusChanged", a, enabled ? "true" : "false"});
    }
    void AgentDetails(QString a, QString name, QString type, fhnr::Uuid s, fhnr::Uuid t) override {
        Add({"AgentDetails", a, name, type, IdText(s), IdText(t)});
    }

private:
    // Empty arguments keep their separating blank, so a TaskAssigned with no agent and no start
    // time is recorded as "TaskAssigned 101  " with two trailing blanks. Expected lines in the
    // tests have to spell these blanks out.
    void Add(const QStringList& parts) { calls.Add(parts.join(QLatin1Char(' '))); }
};

// A loopback server that answers CLIENT_CONNECT (accepting, or refusing when told) and keeps
// every later packet. One reader thread per accepted client; DropClients ends the links as a
// crashed server would.
class FakeServer {
public:
    explicit FakeServer(bool refuse = false) : m_refuse(refuse) {}
    // The order matters. The flag is set first, so a client accepted from now on is closed by
    // AcceptLoop, while those accepted earlier are already in m_clientFds and are ended by
    // DropClients. The accept thread is joined before the client threads, because it appends to
    // that vector. The descriptors are closed last, when no thread can use them any more.
    ~FakeServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        // Shutting the listening socket down wakes the blocked accept, which then fails and ends
        // AcceptLoop; without it the join below would wait for another client.
        if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
        DropClients();
        if (m_acceptThread.joinable()) m_acceptThread.join();
        // No lock is held while joining: a ClientLoop may still need m_mutex to store its last
        // packet before it can return.
        for (std::thread& t : m_clientThreads)
            if (t.joinable()) t.join();
        if (m_listenFd >= 0) ::close(m_listenFd);
        for (int fd : m_clientFds) ::close(fd);
    }

    // Must succeed before Port() is meaningful. The socket is already listening when this returns,
    // so a client may connect at once even if the accept thread has not run yet. After a failure
    // the descriptor is left for the destructor to close.
    bool Start() {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_listenFd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname reads back below; parallel
        // test runs therefore do not compete for a fixed number.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listenFd, 16) != 0 ||
            ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_acceptThread = std::thread([this] { AcceptLoop(); });
        return true;
    }
    std::uint16_t Port() const { return m_port; }

    // Waits for a packet of the code (and, when not null, the session / task ids).
    bool WaitForPacket(std::uint32_t code, const fhnr::Uuid& session = fhnr::Uuid(),
                       const fhnr::Uuid& task = fhnr::Uuid(), int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return CountLocked(code, session, task) > 0; });
    }
    // Counts from the start of the server, not from the call. To wait for one more packet, take
    // Count first and ask for that value plus one.
    bool WaitForCount(std::uint32_t code, int count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return CountLocked(code, fhnr::Uuid(), fhnr::Uuid()) >= count;
        });
    }
    int Count(std::uint32_t code, const fhnr::Uuid& session = fhnr::Uuid(),
              const fhnr::Uuid& task = fhnr::Uuid()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountLocked(code, session, task);
    }
    // Counts answered handshakes, not open links: the number does not go down when clients leave,
    // and a refused handshake counts too.
    bool WaitForClients(int count, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_accepted >= count; });
    }
    void DropClients() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only shut down, not closed: the reader's read returns and its thread ends, while the
        // descriptor number stays reserved and cannot be reused under a thread still holding it.
        for (int fd : m_clientFds) ::shutdown(fd, SHUT_RDWR);
    }

private:
    // The caller holds m_mutex. A null session or task id matches any packet, so these arguments
    // can only narrow the search and cannot ask for packets whose id is null.
    int CountLocked(std::uint32_t code, const fhnr::Uuid& session, const fhnr::Uuid& task) const {
        int n = 0;
        for (const fhnr::PacketHeader& h : m_received)
            if (h.messageID == code && (session.isNull() || h.sessionID == session) &&
                (task.isNull() || h.taskID == task))
                ++n;
        return n;
    }

    void AcceptLoop() {
        for (;;) {
            const int fd = ::accept(m_listenFd, nullptr, nullptr);
            if (fd < 0) return;
            // Held across the stop check and both appends, so the destructor either finds this
            // client in m_clientFds or makes this thread see m_stopping.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            m_clientFds.push_back(fd);
            m_clientThreads.emplace_back([this, fd] { ClientLoop(fd); });
        }
    }

    void ClientLoop(int fd) {
        // Lives as long as the connection, because TCP keeps no packet borders: one read may end
        // inside a packet or bring several.
        fhnr::PacketFramer framer;
        bool greeted = false;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            std::vector<fhnr::Packet> packets;
            if (!framer.Feed(buffer, static_cast<std::size_t>(n), &packets)) return;
            for (const fhnr::Packet& packet : packets) {
                // Just the first CLIENT_CONNECT of a link is answered, and it is not stored, so
                // the packet counts cover what the client sends apart from its greeting.
                if (!greeted && packet.header.messageID == fhnr::CLIENT_CONNECT) {
                    greeted = true;
                    const QByteArray reply =
                        fhnr::MakePacket(m_refuse ? fhnr::CLIENT_CONNECT_REFUSED
                                                  : fhnr::CLIENT_CONNECT_ACCEPTED)
                            .ToBytes();
                    if (::write(fd, reply.constData(), static_cast<size_t>(reply.size())) < 0)
                        return;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_accepted;
                    m_cv.notify_all();
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(packet.header);
                m_cv.notify_all();
            }
        }
    }

    // Fixed at construction, before any thread starts, hence read without the lock.
    bool m_refuse;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptThread;
    // Guards m_stopping, m_accepted, m_clientFds, m_clientThreads and m_received while the threads
    // run.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    int m_accepted = 0;
    std::vector<int> m_clientFds;
    std::vector<std::thread> m_clientThreads;
    // Headers only, in order of arrival per link; payloads are not kept, so tests can check codes
    // and ids but not contents.
    std::vector<fhnr::PacketHeader> m_received;
};

}  // namespace monitortest
