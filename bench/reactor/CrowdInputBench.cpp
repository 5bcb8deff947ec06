// CrowdInputBench: what peers that really send their bytes, slowly or in crowds, cost the real
// JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build). Each case starts a
// server of its own and prints its figures with the goal next to each.
//
// The shared room for received payloads (256 MiB) is filled the same way wherever a case needs
// it full: 66 logged-in peers each send a CLIENT_CMD_DESTROYTASKS header announcing 4 MiB
// (262,144 ids) and all of it but the last 1 KiB, then one byte every 10 s (so the 30 s stall
// timer never fires). It counts as full when a 200 KiB list and a ConnectionFlush behind it,
// from another logged-in client, get no answer within 2 s.
//
// Cases:
//   fill       the room filled; then, for the hold, when the server closes each filler.
//   closewait  room full: 5 peers log in, send 128 KiB of a 200 KiB list (it waits for room;
//              see kLeaverSent) and close with a FIN, 5 more with a reset; for each, the time
//              from its close until the server's socket leaves the server's descriptors, and
//              the descriptors before and after. Then the server's descriptors limited to 2,048:
//              2,100 such peers, about 66 open at a time, while a fresh client's connect runs every
//              20 ms.
//   waiters    room full: N connections (2,000 and 5,000) each log in and send a whole 128 KiB
//              list, which waits for room. Server CPU while they are parked, a fresh client's
//              connect every 20 ms (while they arrive, parked, during the flushes and the
//              upload), a logged-in client's ConnectionFlush round trips per second and a
//              16 MiB upload in 4 KiB writes, each also on the idle server first.
//   prelogin   10,000 connections each send a CLIENT_CONNECT header announcing 64 KiB and all
//              but 64 bytes of it, then one byte every 10 s (so the connect stays unfinished
//              for the whole hold): server memory held and after they leave, connects.
//   postlogin  10,000 logged-in connections each send a CLIENT_CMD_SETRESOURCEDATA header
//              announcing 10 MiB, its name and 4 KiB (--upload-start), then one byte every
//              10 s: as prelogin.
//   fdlimit    the server's descriptors limited to 2,048, 4,000 connections as in prelogin:
//              how long fresh clients (one at a time, each given 90 s) wait to be served.
//
// A connect probe is connect, CLIENT_CONNECT and its CLIENT_CONNECT_ACCEPTED, timed from when
// it was due; one unanswered for 30 s fails. A crowd is set up once every peer wrote its
// opening and five probes in a row were answered within 20 ms each (or 30 s went by): the
// set-up figures run until then.
//
// Usage: CrowdInputBench [--hold S] [--waiters N,N] [--crowd N] [case...]
//   --hold S      how long crowds are held (default 30)
//   --waiters     the waiting crowds of "waiters" (default 2000,5000)
//   --crowd N     the crowds of prelogin and postlogin (default 10000); fdlimit uses 2/5 of it
//   --upload-start B  the resource bytes each postlogin peer sends before trickling (4096)
// Runs as root: it raises its own descriptor limit (the server inherits it) and lowers the
// server's with prlimit.
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Crowd.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kProbeWaitMs = 30000;
constexpr auto kConnectEvery = milliseconds(20);
constexpr std::uint32_t kFillers = 66;
constexpr std::uint32_t kFillAnnounced = 4u << 20;
constexpr int kFullAnswerMs = 2000;
constexpr int kFullChecks = 5;
// A crowd is set up once its openings are written and then this many connect probes in a row
// were answered within kQuickProbeMs each (the server has taken in what they sent), or
// kSettleAtMostMs went by.
constexpr std::size_t kSettledProbes = 5;
constexpr double kQuickProbeMs = 20;
constexpr int kSettleAtMostMs = 30000;
constexpr int kClosedWithinS = 25;
constexpr rlim_t kServerDescriptors = 2048;

struct Options {
    int holdSeconds = 30;
    std::vector<int> waiters{2000, 5000};
    int crowd = 10000;
    int uploadStart = 4096;
};

// --- the server seen from /proc ----------------------------------------------------------

int DescriptorCount(qint64 pid) {
    DIR* dir = ::opendir(QByteArray("/proc/" + QByteArray::number(pid) + "/fd").constData());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// Whether the process holds a descriptor of the socket with that inode.
bool HoldsSocket(qint64 pid, unsigned long inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    char target[64];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (wanted == target) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The fields of /proc/net/tcp's line for the server's end of the connection from the client's
// port; empty when not listed (a reset socket is not).
QList<QByteArray> ServerSocketLine(std::uint16_t serverPort, std::uint16_t clientPort) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return {};
    const auto portText = [](std::uint16_t port) {
        return QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    };
    const QByteArray local = portText(serverPort);
    const QByteArray remote = portText(clientPort);
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 10 && fields[1].endsWith(local) && fields[2].endsWith(remote))
            return fields;
    }
    return {};
}

// The inode of the server's end of the connection from the client's port (0 when not found).
unsigned long ServerSocketInode(std::uint16_t serverPort, std::uint16_t clientPort) {
    const QList<QByteArray> fields = ServerSocketLine(serverPort, clientPort);
    return fields.isEmpty() ? 0 : fields[9].toULong();
}

// The TCP state (as /proc/net/tcp gives it, "08" for CLOSE-WAIT) of the server's end of the
// connection from the client's port; empty when not listed.
QByteArray ServerSocketState(std::uint16_t serverPort, std::uint16_t clientPort) {
    const QList<QByteArray> fields = ServerSocketLine(serverPort, clientPort);
    return fields.isEmpty() ? QByteArray() : fields[3];
}

const char* StateName(const QByteArray& state) {
    if (state == "01") return "ESTABLISHED";
    if (state == "08") return "CLOSE-WAIT";
    if (state.isEmpty()) return "not listed: reset";
    return "other";
}

// Whether the process still runs (not gone, not a zombie).
bool Alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int state = text.lastIndexOf(')') + 2;
    return state > 1 && state < text.size() && text[state] != 'Z';
}

// Says so when the server ended during a case (its figures are then the crash's).
struct AliveCheck {
    const ServerProcess& server;
    ~AliveCheck() {
        if (!Alive(server.Pid())) std::printf("    THE SERVER ENDED during this case\n");
        std::fflush(stdout);
    }
};
double CpuPercent(qint64 pid, seconds over) {
    const double before = ProcessCpuSeconds(pid);
    const auto start = BenchClock::now();
    std::this_thread::sleep_for(over);
    const double elapsed = std::chrono::duration<double>(BenchClock::now() - start).count();
    return 100.0 * (ProcessCpuSeconds(pid) - before) / elapsed;
}

// The process's CPU use from its construction on.
class CpuMeter {
public:
    explicit CpuMeter(qint64 pid)
        : m_pid(pid), m_cpu(ProcessCpuSeconds(pid)), m_start(BenchClock::now()) {}
    double Percent() const {
        const double elapsed = std::chrono::duration<double>(BenchClock::now() - m_start).count();
        return elapsed > 0 ? 100.0 * (ProcessCpuSeconds(m_pid) - m_cpu) / elapsed : 0;
    }

private:
    qint64 m_pid;
    double m_cpu;
    BenchClock::time_point m_start;
};

bool LimitDescriptors(qint64 pid, rlim_t count) {
    const rlimit limit{count, count};
    return ::prlimit(pid_t(pid), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

void RaiseOwnDescriptorLimit() {
    // Ten thousand peers here, as many connections and their staged files in the server (which
    // inherits this limit).
    const rlimit limit{1u << 17, 1u << 17};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        rlimit current{};
        ::getrlimit(RLIMIT_NOFILE, &current);
        current.rlim_cur = current.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &current);
    }
}

// --- packets -------------------------------------------------------------------------------

QByteArray Header(std::uint32_t code, std::uint32_t dataLength,
                  const fhnr::Uuid& session = fhnr::Uuid::createUuid()) {
    fhnr::PacketHeader header(code);
    header.sessionID = session;
    header.taskID = fhnr::Uuid::createUuid();
    header.dataLength = dataLength;
    return header.ToBytes();
}

// A whole CLIENT_CMD_DESTROYTASKS of that many bytes of ids that match no task.
QByteArray WholeList(int bytes) {
    QByteArray ids(bytes, 0);
    for (int i = 0; i < bytes; i += 16) {
        const fhnr::Uuid id = fhnr::Uuid::createUuid();
        std::memcpy(ids.data() + i, id.data(), fhnr::Uuid::kSize);
    }
    return Header(fhnr::CLIENT_CMD_DESTROYTASKS, std::uint32_t(bytes)) + ids;
}

// The first sent bytes of a CLIENT_CMD_DESTROYTASKS announcing announced bytes of ids.
QByteArray ListStart(int announced, int sent) {
    return Header(fhnr::CLIENT_CMD_DESTROYTASKS, std::uint32_t(announced)) + QByteArray(sent, 'l');
}

// Writes all bytes by the deadline (the socket stays blocking for everyone else).
bool SendBy(int fd, const QByteArray& bytes, BenchClock::time_point deadline) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + offset, std::size_t(bytes.size() - offset),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - BenchClock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, int(left.count()));
    }
    return true;
}

int Unsent(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// --- probes --------------------------------------------------------------------------------

struct Probes {
    std::vector<double> ms;
    int failed = 0;
};

void Report(const std::string& what, const Probes& probes, const char* goal) {
    std::printf("    %-26s %5zu  p50 %8.1f  p99 %8.1f  max %8.1f ms  failed %d%s%s\n", what.c_str(),
                probes.ms.size(), farmtest::Percentile(probes.ms, 0.5),
                farmtest::Percentile(probes.ms, 0.99), farmtest::Percentile(probes.ms, 1.0),
                probes.failed, goal ? "   goal " : "", goal ? goal : "");
    std::fflush(stdout);
}

// A fresh client: connect, CLIENT_CONNECT, and its acceptance within waitMs.
bool ConnectProbe(std::uint16_t port, int waitMs) {
    const auto deadline = BenchClock::now() + milliseconds(waitMs);
    TestPeer peer;
    if (!peer.Connect(port, waitMs)) return false;
    if (!peer.Send(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("probe"))) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - BenchClock::now());
    return peer.WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED, nullptr,
                        int(std::max<long>(left.count(), 1)));
}

// A fresh client's connect every 20 ms on a thread of its own, each timed from when it was due
// (one at a time; a probe that falls due while another waits is skipped); the figures go to
// the phase named when the probe fell due (none while the phase is empty).
class ConnectProber {
public:
    explicit ConnectProber(std::uint16_t port) : m_thread([this, port] { Run(port); }) {}
    ~ConnectProber() { Stop(); }
    void Phase(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_phase = name;
        if (!name.empty() && !m_phases.count(name)) {
            m_phases[name];
            m_order.push_back(name);
        }
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    const Probes& Of(const std::string& name) { return m_phases[name]; }
    // Whether the phase's last count probes were each answered within ms.
    bool Settled(const std::string& name, std::size_t count, double ms) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<double>& times = m_phases[name].ms;
        return times.size() >= count && std::all_of(times.end() - std::ptrdiff_t(count),
                                                    times.end(), [ms](double t) { return t < ms; });
    }
    // Waits until the crowd's openings are written and then until the phase settled (as
    // above: kSettledProbes answered quickly in a row), at most kSettleAtMost.
    void WaitSettled(const Crowd& crowd, const std::string& name) {
        crowd.WaitSent(5000, 180000);
        farmtest::WaitUntil([&] { return Settled(name, kSettledProbes, kQuickProbeMs); },
                            kSettleAtMostMs, 20);
    }

private:
    void Run(std::uint16_t port) {
        auto due = BenchClock::now();
        while (!m_stop) {
            std::string phase;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                phase = m_phase;
            }
            if (phase.empty()) {
                std::this_thread::sleep_for(milliseconds(5));
                due = BenchClock::now();
                continue;
            }
            if (due > BenchClock::now()) std::this_thread::sleep_until(due);
            const bool answered = ConnectProbe(port, kProbeWaitMs);
            const double ms = Millis(BenchClock::now() - due);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Probes& probes = m_phases[phase];
                probes.ms.push_back(ms);
                if (!answered) ++probes.failed;
            }
            // Times that fell due while this probe waited are skipped: each figure is one
            // client's wait, and a long stall is one long figure, not a queue of them.
            const auto now = BenchClock::now();
            do {
                due += kConnectEvery;
            } while (due < now);
        }
    }

    std::mutex m_mutex;
    std::string m_phase;
    std::map<std::string, Probes> m_phases;
    std::vector<std::string> m_order;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ConnectionFlush round trips per second of a logged-in client, back to back for the time.
double FlushRate(TestPeer& client, seconds over) {
    const auto start = BenchClock::now();
    int trips = 0;
    while (BenchClock::now() - start < over) {
        if (!client.Sync(10000)) break;
        ++trips;
    }
    return trips / std::chrono::duration<double>(BenchClock::now() - start).count();
}

// A 16 MiB SETRESOURCEDATA of the session in 4 KiB writes and a ConnectionFlush behind it: the
// milliseconds until the flush answered, -1 when it did not within a minute.
double UploadMs(TestPeer& client, const fhnr::Uuid& session) {
    timeval wait{60, 0};
    ::setsockopt(client.Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const QByteArray name = fhnr::EncodeCounted(QStringLiteral("upload.bin"));
    const int total = 16 << 20;
    const QByteArray piece(4096, 'u');
    const auto start = BenchClock::now();
    if (!client.SendRaw(Header(fhnr::CLIENT_CMD_SETRESOURCEDATA, std::uint32_t(total), session)) ||
        !client.SendRaw(name))
        return -1;
    for (int left = total - int(name.size()); left > 0; left -= piece.size())
        if (!client.SendRaw(left >= piece.size() ? piece : piece.left(left))) return -1;
    if (!client.Sync(60000)) return -1;
    return Millis(BenchClock::now() - start);
}

// --- the shared room -----------------------------------------------------------------------

bool RoomFull(std::uint16_t port);

std::unique_ptr<Crowd> FillRoom(std::uint16_t port) {
    CrowdPlan plan;
    plan.connections = int(kFillers);
    plan.logIn = true;
    plan.opening = Header(fhnr::CLIENT_CMD_DESTROYTASKS, kFillAnnounced) +
                   QByteArray(int(kFillAnnounced) - 1024, 'f');
    plan.inFlight = int(kFillers);
    auto fillers = std::make_unique<Crowd>(port, plan);
    fillers->Start();
    fillers->WaitSent(2000, 60000);
    std::printf("    room: %d fillers logged in, %d wrote their 4 MiB - 1 KiB, %.0f MiB written\n",
                fillers->LoggedIn(), fillers->Sent(), fillers->BytesWritten() / 1048576.0);
    // The fillers' bytes may still be on their way in: checked until full, a few times.
    bool full = false;
    int checks = 0;
    while (!full && checks < kFullChecks) {
        ++checks;
        full = RoomFull(port);
    }
    std::printf("    room full: %s (%d check%s)\n", full ? "yes" : "no", checks,
                checks == 1 ? "" : "s");
    std::fflush(stdout);
    return fillers;
}

// A 200 KiB list and a ConnectionFlush behind it, from a logged-in client, get no answer within
// 2 s. The client closes afterwards.
bool RoomFull(std::uint16_t port) {
    auto client = ConnectedClient(port, QStringLiteral("checker"));
    if (!client) return false;
    const auto deadline = BenchClock::now() + milliseconds(kFullAnswerMs);
    const QByteArray flush =
        fhnr::MakePacket(fhnr::CLIENT_CMD_STRING, {}, {}, 0, fhnr::EncodeText("ConnectionFlush"))
            .ToBytes();
    if (!SendBy(client->Descriptor(), WholeList(200 << 10) + flush, deadline)) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - BenchClock::now());
    return !client->WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr,
                            std::max<int>(1, int(left.count())));
}

void PrintRoomFull(std::uint16_t port, const char* when = "") {
    std::printf("    room full%s: %s\n", when, RoomFull(port) ? "yes" : "no");
    std::fflush(stdout);
}

void PrintClosed(const char* who, const Crowd& crowd, int of, double fromS, const char* from,
                 const char* goal) {
    std::vector<double> times = crowd.ClosedAfter();
    for (double& t : times) t -= fromS;
    std::printf("    %s closed by the server: %d of %d", who, int(times.size()), of);
    if (!times.empty())
        std::printf(" (first %.1f s, median %.1f s, last %.1f s after %s)", times.front(),
                    farmtest::Percentile(times, 0.5), times.back(), from);
    if (goal) std::printf("   goal %s", goal);
    std::printf("\n");
    std::fflush(stdout);
}

bool StartServer(ServerProcess& server) {
    if (server.Start()) return true;
    std::printf("    the server %s did not start\n", qPrintable(server.Program()));
    return false;
}

// --- cases ---------------------------------------------------------------------------------

void CaseFill(const Options& options) {
    std::printf("fill: the room filled by %u trickling fillers, held %d s\n", kFillers,
                options.holdSeconds);
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    auto fillers = FillRoom(server.Port());
    const double setUpS =
        std::chrono::duration<double>(BenchClock::now() - fillers->Started()).count();
    std::this_thread::sleep_for(seconds(options.holdSeconds));
    PrintClosed("fillers", *fillers, int(kFillers), setUpS, "the room was full",
                "closed for their rate, within the time chosen");
    std::vector<double> times = fillers->ClosedAfter();
    std::printf("    each filler closed after (s from the room found full):");
    for (double t : times) std::printf(" %.1f", t - setUpS);
    std::printf("%s\n", times.empty() ? " none" : "");
    std::printf("    fillers still open after %d s: %d\n", options.holdSeconds,
                int(kFillers) - fillers->ClosedByServer() - fillers->Failed());
    PrintRoomFull(server.Port(), " at the end");
}

// A peer of closewait announces a 200 KiB list and sends 128 KiB of it: more than a connection
// may hold outside the shared room (so it waits for room), and little enough that all of it
// and the close behind it reach the server's side (its receive queue) while it waits; the
// whole 200 KiB would leave bytes and the FIN in the peer's own send queue.
constexpr int kLeaverAnnounced = 200 << 10;
constexpr int kLeaverSent = 128 << 10;

// One peer of closewait: logged in, its list sent, its server-side socket known.
struct Leaver {
    std::unique_ptr<TestPeer> peer;
    unsigned long inode = 0;
    std::uint16_t clientPort = 0;
    bool reset = false;
    int unsent = 0;
    BenchClock::time_point closedAt;
    double goneMs = -1;
};

void CaseCloseWait(const Options& options) {
    std::printf("closewait: peers waiting for room close\n");
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    const std::uint16_t port = server.Port();
    auto fillers = FillRoom(port);
    const int before = DescriptorCount(server.Pid());
    std::vector<Leaver> leavers;
    for (int i = 0; i < 10; ++i) {
        Leaver leaver;
        leaver.reset = i >= 5;
        leaver.peer = ConnectedClient(port, QStringLiteral("leaver"));
        if (!leaver.peer) continue;
        const int fd = leaver.peer->Descriptor();
        leaver.clientPort = LocalPort(fd);
        leaver.inode = ServerSocketInode(port, leaver.clientPort);
        SendBy(fd, ListStart(kLeaverAnnounced, kLeaverSent), BenchClock::now() + seconds(2));
        farmtest::WaitUntil([&] { return Unsent(fd) == 0; }, 2000);
        leaver.unsent = Unsent(fd);
        leavers.push_back(std::move(leaver));
    }
    const int withPeers = DescriptorCount(server.Pid());
    for (Leaver& leaver : leavers) {
        if (leaver.reset) {
            linger off{1, 0};
            ::setsockopt(leaver.peer->Descriptor(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        leaver.peer->Close();
        leaver.closedAt = BenchClock::now();
    }
    const auto deadline = BenchClock::now() + seconds(kClosedWithinS);
    for (;;) {
        bool open = false;
        for (Leaver& leaver : leavers) {
            if (leaver.goneMs >= 0 || leaver.inode == 0) continue;
            if (!HoldsSocket(server.Pid(), leaver.inode))
                leaver.goneMs = Millis(BenchClock::now() - leaver.closedAt);
            else
                open = true;
        }
        if (!open || BenchClock::now() > deadline) break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    for (const char* how : {"FIN", "RST"}) {
        std::printf("    closed with %s, server socket gone after:", how);
        for (const Leaver& leaver : leavers) {
            if (leaver.reset != (how[0] == 'R')) continue;
            if (leaver.inode == 0)
                std::printf(" (not found)");
            else if (leaver.goneMs < 0)
                std::printf(" still open after %d s (%s)", kClosedWithinS,
                            StateName(ServerSocketState(port, leaver.clientPort)));
            else
                std::printf(" %.0f ms", leaver.goneMs);
            if (leaver.unsent != 0) std::printf(" [%d bytes unsent]", leaver.unsent);
        }
        std::printf("   goal < 1000 ms each\n");
    }
    std::printf(
        "    server descriptors: %d before, %d with the peers, %d after   goal after = before\n",
        before, withPeers, DescriptorCount(server.Pid()));
    std::fflush(stdout);

    // The descriptor limit: peers that leave while waiting must not use up the server's
    // descriptors.
    const int cycleSeconds = std::max(60, options.holdSeconds);
    const int peers = 2100;
    const bool limited = LimitDescriptors(server.Pid(), kServerDescriptors);
    std::printf(
        "  closewait at the descriptor limit (%s%lu): %d peers, 66 open at a time, at most %d s\n",
        limited ? "" : "NOT SET: ", static_cast<unsigned long>(kServerDescriptors), peers,
        cycleSeconds);
    PrintRoomFull(port);
    const int start = DescriptorCount(server.Pid());
    CrowdPlan plan;
    plan.connections = peers;
    plan.logIn = true;
    plan.opening = ListStart(kLeaverAnnounced, kLeaverSent);
    plan.trickle = false;
    plan.inFlight = 66;
    plan.openAtMost = 66;
    plan.closeWhenSent = true;
    ConnectProber prober(port);
    prober.Phase("during the run");
    Crowd cycle(port, plan);
    cycle.Start();
    int most = start;
    double atLimitS = -1;
    const auto until = BenchClock::now() + seconds(cycleSeconds);
    while (BenchClock::now() < until &&
           cycle.Finished() + cycle.Failed() + cycle.ClosedByServer() < peers) {
        most = std::max(most, DescriptorCount(server.Pid()));
        if (atLimitS < 0 && most >= int(kServerDescriptors) - 8)
            atLimitS = std::chrono::duration<double>(BenchClock::now() - cycle.Started()).count();
        std::this_thread::sleep_for(milliseconds(100));
    }
    const double ranS = std::chrono::duration<double>(BenchClock::now() - cycle.Started()).count();
    cycle.Stop();
    prober.Phase("");
    prober.Stop();
    std::printf(
        "    in %.1f s: %d peers started, %d logged in, %d sent and closed, %d closed by the "
        "server, %d failed (no login answer in 30 s)\n",
        ranS, cycle.Launched(), cycle.LoggedIn(), cycle.Finished(), cycle.ClosedByServer(),
        cycle.Failed());
    std::printf("    server descriptors: %d at the start, at most %d, %d at the end", start, most,
                DescriptorCount(server.Pid()));
    if (atLimitS >= 0) std::printf("; at the limit after %.1f s", atLimitS);
    std::printf("\n");
    Report("connect during the run", prober.Of("during the run"), "served throughout, p99 < 50 ms");
}

void CaseWaiters(const Options& options, int waiters) {
    std::printf("waiters: %d connections waiting for room with 128 KiB lists\n", waiters);
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    const std::uint16_t port = server.Port();
    auto flusher = ConnectedClient(port, QStringLiteral("flusher"));
    TestPeer uploader;
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    if (!flusher || !uploader.Connect(port) || !uploader.Handshake(QStringLiteral("uploader")) ||
        !uploader.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0,
                       fhnr::EncodeText("upload")) ||
        !uploader.Sync()) {
        std::printf("    the flushing or uploading client could not log in\n");
        return;
    }
    const double idleCpu = CpuPercent(server.Pid(), seconds(3));
    const double idleFlushes = FlushRate(*flusher, seconds(3));
    const double idleUpload = UploadMs(uploader, session);
    std::printf("    idle server: CPU %.1f %%, %.0f flushes/s, 16 MiB upload %.0f ms\n", idleCpu,
                idleFlushes, idleUpload);
    auto fillers = FillRoom(port);

    ConnectProber prober(port);
    prober.Phase("while waiters arrive");
    CrowdPlan plan;
    plan.connections = waiters;
    plan.logIn = true;
    plan.opening = WholeList(128 << 10);
    plan.trickle = false;
    plan.inFlight = 1000;
    // Every waiter is to be parked, however slowly the server lets them log in.
    plan.setUpWait = seconds(120);
    Crowd crowd(port, plan);
    const CpuMeter arrivalCpu(server.Pid());
    crowd.Start();
    prober.WaitSettled(crowd, "while waiters arrive");
    const double arrivalPercent = arrivalCpu.Percent();
    std::printf("    waiters: %d logged in, %d sent their list, %d failed, in %.1f s\n",
                crowd.LoggedIn(), crowd.Sent(), crowd.Failed(),
                std::chrono::duration<double>(BenchClock::now() - crowd.Started()).count());
    prober.Phase("");
    std::this_thread::sleep_for(seconds(2));
    const double parkedCpu = CpuPercent(server.Pid(), seconds(5));
    std::printf("    server CPU while parked and quiet: %.1f %%   goal < 5 %%\n", parkedCpu);
    // The flushes first, while the fillers surely still hold the room (a server that closes
    // holders below a minimum rate frees it some 20 s after they stopped sending).
    prober.Phase("during the flushes");
    const CpuMeter flushCpu(server.Pid());
    const double flushes = FlushRate(*flusher, seconds(5));
    const double flushPercent = flushCpu.Percent();
    prober.Phase("while parked");
    const double probedCpu = CpuPercent(server.Pid(), seconds(10));
    prober.Phase("during the upload");
    const CpuMeter uploadCpu(server.Pid());
    const double upload = UploadMs(uploader, session);
    const double uploadPercent = uploadCpu.Percent();
    prober.Phase("");
    prober.Stop();
    std::printf(
        "    server CPU while they arrived %.0f %%, parked with a connect every 20 ms %.0f %%, "
        "during the flushes %.0f %%, during the upload %.0f %%\n",
        arrivalPercent, probedCpu, flushPercent, uploadPercent);
    std::printf("    flushes: %.0f/s, %.0f %% of idle   goal >= 50 %%\n", flushes,
                idleFlushes > 0 ? 100.0 * flushes / idleFlushes : 0.0);
    std::printf(
        "    16 MiB upload in 4 KiB writes: %.0f ms (idle %.0f ms; -1: no answer in 60 s)\n",
        upload, idleUpload);
    for (const char* phase :
         {"while waiters arrive", "while parked", "during the flushes", "during the upload"})
        Report(std::string("connect ") + phase, prober.Of(phase), "p99 < 50 ms");
    std::printf("    fillers closed by the server so far: %d; waiters closed: %d\n",
                fillers->ClosedByServer(), crowd.ClosedByServer());
    PrintRoomFull(port, " at the end");
}

// prelogin, postlogin and fdlimit: a crowd that holds what it sent, trickling.
CrowdPlan HoldingCrowd(const Options& options, int connections, bool logIn) {
    CrowdPlan plan;
    plan.connections = connections;
    plan.logIn = logIn;
    plan.inFlight = 1000;
    if (logIn) {
        const QByteArray name = fhnr::EncodeCounted(QStringLiteral("resource.bin"));
        plan.opening = Header(fhnr::CLIENT_CMD_SETRESOURCEDATA, 10u << 20) + name +
                       QByteArray(options.uploadStart, 'r');
    } else {
        // One byte short would finish the connect at the first trickle: 64 bytes short keeps
        // it unfinished for more than ten minutes.
        plan.opening = Header(fhnr::CLIENT_CONNECT, fhnr::kMaxConnectPayload) +
                       QByteArray(int(fhnr::kMaxConnectPayload) - 64, 'n');
    }
    return plan;
}

void CaseHolding(const Options& options, bool logIn) {
    const char* name = logIn ? "postlogin" : "prelogin";
    if (logIn)
        std::printf(
            "%s: %d logged-in connections trickling a 10 MiB SETRESOURCEDATA (%d bytes "
            "first), held %d s\n",
            name, options.crowd, options.uploadStart, options.holdSeconds);
    else
        std::printf("%s: %d connections trickling a 64 KiB CLIENT_CONNECT, held %d s\n", name,
                    options.crowd, options.holdSeconds);
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    const std::uint16_t port = server.Port();
    const double startRss = server.RssMiB();
    ConnectProber prober(port);
    prober.Phase("during set-up");
    Crowd crowd(port, HoldingCrowd(options, options.crowd, logIn));
    crowd.Start();
    prober.WaitSettled(crowd, "during set-up");
    const double setUpS =
        std::chrono::duration<double>(BenchClock::now() - crowd.Started()).count();
    const int closedInSetUp = crowd.ClosedByServer();
    std::printf(
        "    set up in %.1f s: %d connected%s, %d sent their opening, %d failed, %d closed by the "
        "server\n",
        setUpS, crowd.Launched(),
        logIn ? (", " + std::to_string(crowd.LoggedIn()) + " logged in").c_str() : "", crowd.Sent(),
        crowd.Failed(), closedInSetUp);
    prober.Phase("during the hold");
    double heldRss = 0;
    const auto until = BenchClock::now() + seconds(options.holdSeconds);
    while (BenchClock::now() < until) {
        heldRss = std::max(heldRss, server.RssMiB());
        std::this_thread::sleep_for(milliseconds(500));
    }
    prober.Phase("");
    const int openAtEnd = crowd.Launched() - crowd.Failed() - crowd.ClosedByServer();
    crowd.Stop();
    std::printf("    server RSS: %.0f MiB at start, at most %.0f MiB while held   goal < 400 MiB\n",
                startRss, heldRss);
    PrintClosed("connections", crowd, options.crowd, 0, "the first connected", nullptr);
    std::printf("    closed during set-up %d, during the hold %d, still open at the end %d\n",
                closedInSetUp, crowd.ClosedByServer() - closedInSetUp, openAtEnd);
    std::this_thread::sleep_for(seconds(10));
    std::printf("    server RSS 10 s after they left: %.0f MiB   goal < 100 MiB\n",
                server.RssMiB());
    prober.Stop();
    Report("connect during set-up", prober.Of("during set-up"), "p99 < 50 ms");
    Report("connect during the hold", prober.Of("during the hold"), "p99 < 50 ms");
}

void CaseFdLimit(const Options& options) {
    const int connections = options.crowd * 2 / 5;
    std::printf(
        "fdlimit: server descriptors %lu, %d connections trickling a 64 KiB CLIENT_CONNECT, held "
        "%d s\n",
        static_cast<unsigned long>(kServerDescriptors), connections, options.holdSeconds);
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    const std::uint16_t port = server.Port();
    if (!LimitDescriptors(server.Pid(), kServerDescriptors))
        std::printf("    the limit was NOT set\n");
    Crowd crowd(port, HoldingCrowd(options, connections, false));
    crowd.Start();
    crowd.WaitSent(5000, 120000);
    std::printf(
        "    set up in %.1f s: %d connected, %d sent their opening, %d failed; server descriptors "
        "%d\n",
        std::chrono::duration<double>(BenchClock::now() - crowd.Started()).count(),
        crowd.Launched(), crowd.Sent(), crowd.Failed(), DescriptorCount(server.Pid()));
    // One fresh client at a time, each given 90 s, for the hold (the last may run past it).
    constexpr int kFreshWaitMs = 90000;
    Probes waits;
    const auto until = BenchClock::now() + seconds(options.holdSeconds);
    while (BenchClock::now() < until) {
        const auto start = BenchClock::now();
        if (!ConnectProbe(port, kFreshWaitMs)) ++waits.failed;
        waits.ms.push_back(Millis(BenchClock::now() - start));
        std::this_thread::sleep_for(milliseconds(200));
    }
    std::printf("    fresh clients, one at a time: first served after %.1f s\n",
                waits.ms.empty() ? 0.0 : waits.ms.front() / 1000.0);
    Report("fresh client's wait", waits, "within the login deadline (10-30 s)");
    std::printf("    crowd closed by the server: %d of %d; server descriptors %d\n",
                crowd.ClosedByServer(), connections, DescriptorCount(server.Pid()));
    crowd.Stop();
}

std::vector<int> ParseList(const char* text) {
    std::vector<int> values;
    for (const QByteArray& part : QByteArray(text).split(','))
        if (part.toInt() > 0) values.push_back(part.toInt());
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    RaiseOwnDescriptorLimit();
    Options options;
    std::vector<std::string> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hold" && i + 1 < argc)
            options.holdSeconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--waiters" && i + 1 < argc)
            options.waiters = ParseList(argv[++i]);
        else if (arg == "--crowd" && i + 1 < argc)
            options.crowd = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--upload-start" && i + 1 < argc)
            options.uploadStart = std::max(0, std::atoi(argv[++i]));
        else
            chosen.push_back(arg);
    }
    const auto wanted = [&](const char* name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    {
        ServerProcess shown;
        std::printf("server %s\n", qPrintable(shown.Program()));
    }
    if (wanted("fill")) CaseFill(options);
    if (wanted("closewait")) CaseCloseWait(options);
    if (wanted("waiters"))
        for (int waiters : options.waiters) CaseWaiters(options, waiters);
    if (wanted("prelogin")) CaseHolding(options, false);
    if (wanted("postlogin")) CaseHolding(options, true);
    if (wanted("fdlimit")) CaseFdLimit(options);
    return 0;
}
