// CrowdInputBench: what peers that really send their bytes, slowly or in crowds, cost the real
// JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another build). Each case starts a
// server of its own and prints its figures with the goal next to each. The cases about who
// holds the room and what a tight room costs are in CrowdRoomCases.cpp, the pieces the cases
// share in CrowdCaseKit and ConnectProber.
//
// The shared room for received payloads (256 MiB) is filled the same way wherever a case needs
// it full: 66 logged-in peers each send a CLIENT_CMD_DESTROYTASKS header announcing 4 MiB
// (262,144 ids) and all of it but the last 1 KiB, then one byte every 10 s (so the 30 s stall
// timer never fires). It counts as full when a 200 KiB list and a ConnectionFlush behind it,
// from another logged-in client, get no answer within 2 s (checked until it is, for 30 s at
// most, while the fillers' bytes are still being read). storm and release keep it full with
// holders instead: logged-in peers that each send 2 MiB of a 4 MiB list, then either 24
// KiB/s more (keepers, above the server's minimum rate of 16 KiB/s) or a byte every 10 s
// (tricklers).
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
//   storm      as waiters (2,000, --room-waiters), the room kept by 32 tricklers that came
//              first and 132 keepers: also when the server closed the tricklers (goal: within
//              20 s of the keepers' coming, from when others wait) and keepers (goal: none),
//              watched for 70 s after the keepers came at least (they send for some 85 s). Its
//              upload (goal: within 5 s) is given 150 s to answer: a server whose upload waits
//              for the holders is seen waiting, not cut off.
//   prelogin   10,000 connections each send a CLIENT_CONNECT header announcing 64 KiB and all
//              but 64 bytes of it, then one byte every 10 s (so the connect stays unfinished
//              for the whole hold): server memory held and after they leave, connects, and how
//              many the server closed in each second.
//   postlogin  10,000 logged-in connections each send a CLIENT_CMD_SETRESOURCEDATA header
//              announcing 10 MiB, its name and 4 KiB (--upload-start), then one byte every
//              10 s: as prelogin.
//   trickle    as postlogin with 1 MiB of the resource first (--trickle-start): streamed
//              uploads that each fill the server's gathering piece and then trickle.
//   fdlimit    the server's descriptors limited to 2,048, 4,000 connections as in prelogin:
//              how long fresh clients (one at a time, each given 90 s) wait to be served.
//   release    the room kept by 132 keepers; 2,000 waiters (--room-waiters) each send a 4 MiB
//              list header and 128 KiB. Then the keepers close (FIN: the server still
//              reads what they sent): for the 5 s that follow, connects, server CPU and RSS;
//              then everybody leaves (FIN): RSS within 10 s and connects.
//   lists64    ListLogBench's answer case: 64 logged-in clients each send a 4 MiB list at once,
//              then ConnectionFlush: the time until all are answered, connects.
//   tightcpu   the reactor thread's CPU per MiB received (the thread found as the one that
//              works while the server skips 128 MiB of an unknown code): 16 clients each send
//              16 lists of 4 MiB one after another, each waiting for its answer (the room
//              free), then 192 clients 2 lists each (768 MiB asked for at once, three times
//              the room: tight).
//   slow       an idle server; one logged-in client streams an 8 MiB SETRESOURCEDATA
//              (--slow-bytes) into a session it created, another a buffered 900 KiB SETTASKDATA
//              of a task it created, both at 8 KiB/s, then ConnectionFlush: whether each was
//              answered and stored or closed, when, and the log's "Payload arriving at"
//              records. The full size takes 17 minutes.
//
// A connect probe is connect, CLIENT_CONNECT and its CLIENT_CONNECT_ACCEPTED, timed from when
// it was due; one unanswered for 30 s fails. A crowd is set up once every peer wrote its
// opening and five probes in a row were answered within 20 ms each (or 30 s went by): the
// set-up figures run until then.
//
// Usage: CrowdInputBench [options] [case...]   (no case: all of them)
//   --hold S      how long crowds are held (default 30)
//   --waiters     the waiting crowds of "waiters" (default 2000,5000)
//   --room-waiters N  the waiting crowd of storm and release (default 2000)
//   --crowd N     the crowds of prelogin, postlogin and trickle (default 10000); fdlimit uses
//                 2/5 of it
//   --upload-start B   the resource bytes each postlogin peer sends before trickling (4096)
//   --trickle-start B  the same for trickle (1048576)
//   --slow-bytes B     the streamed upload of slow (8388608)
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

#include "ConnectProber.h"
#include "Crowd.h"
#include "CrowdCaseKit.h"
#include "CrowdRoomCases.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

using namespace crowdbench;

namespace {

using farmtest::TestPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kClosedWithinS = 25;
constexpr rlim_t kServerDescriptors = 2048;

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

std::uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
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

// What keeps the room full: the fillers (waiters), or keepers above the minimum rate and
// tricklers below it (storm).
struct RoomHolders {
    std::unique_ptr<Crowd> fillers;
    std::unique_ptr<Crowd> tricklers;
    std::unique_ptr<Crowd> keepers;
    double keepersCameS = 0;  // seconds from the tricklers' start
};

// storm: the tricklers take their room first, so that they hold shared room when the keepers
// fill the rest (and wait for more): from then on somebody waits for the room they hold.
constexpr int kStormTricklers = 32;
constexpr int kStormKeepers = 132;

RoomHolders HoldRoom(std::uint16_t port, bool storm) {
    RoomHolders holders;
    if (!storm) {
        holders.fillers = FillRoom(port);
        return holders;
    }
    holders.tricklers = TricklingHolders(port, kStormTricklers);
    holders.keepersCameS =
        std::chrono::duration<double>(BenchClock::now() - holders.tricklers->Started()).count();
    holders.keepers = RateKeepers(port, kStormKeepers);
    PrintRoomFilled(port);
    return holders;
}

// storm watches its holders at least this long after the keepers came: while every keeper
// still sends (their lists last some 85 s; one that has sent its list is no keeper any more).
constexpr double kStormWatchS = 70;

void WatchHolders(const RoomHolders& holders) {
    if (!holders.keepers) return;
    const auto until =
        holders.keepers->Started() + std::chrono::duration_cast<BenchClock::duration>(
                                         std::chrono::duration<double>(kStormWatchS));
    while (BenchClock::now() < until) std::this_thread::sleep_for(milliseconds(200));
}

void PrintHolders(const RoomHolders& holders, const Crowd& waiters) {
    if (holders.fillers) {
        std::printf("    fillers closed by the server so far: %d; waiters closed: %d\n",
                    holders.fillers->ClosedByServer(), waiters.ClosedByServer());
        return;
    }
    PrintClosed("tricklers", *holders.tricklers, kStormTricklers, holders.keepersCameS,
                "the keepers came", "all within 20 s");
    PrintClosed("keepers", *holders.keepers, kStormKeepers, 0, "they came", "none");
    std::printf(
        "    (holders watched for %.0f s after the keepers came)\n",
        std::chrono::duration<double>(BenchClock::now() - holders.keepers->Started()).count());
    std::printf("    waiters closed by the server: %d\n", waiters.ClosedByServer());
}

// The upload of storm: an answer within 5 s is the goal; a server that makes it wait for the
// holders takes over a minute.
constexpr int kStormUploadWithinS = 150;

// waiters, and storm.
void CaseWaiters(const Options& options, int waiters, bool storm) {
    if (storm)
        std::printf(
            "storm: the room kept by %d tricklers and %d keepers, %d connections waiting for "
            "room with 128 KiB lists\n",
            kStormTricklers, kStormKeepers, waiters);
    else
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
    const RoomHolders holders = HoldRoom(port, storm);

    ConnectProber prober(port);
    prober.Phase("while waiters arrive");
    Crowd crowd(port, WaitersPlan(waiters, WholeList(128 << 10)));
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
    const int uploadWithinS = storm ? kStormUploadWithinS : 60;
    const double upload = UploadMs(uploader, session, uploadWithinS);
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
        "    16 MiB upload in 4 KiB writes: %.0f ms (idle %.0f ms; -1: no answer in %d s)%s\n",
        upload, idleUpload, uploadWithinS, storm ? "   goal < 5000 ms" : "");
    for (const char* phase :
         {"while waiters arrive", "while parked", "during the flushes", "during the upload"})
        Report(std::string("connect ") + phase, prober.Of(phase), "p99 < 50 ms");
    WatchHolders(holders);
    PrintHolders(holders, crowd);
    PrintRoomFull(port, " at the end");
}

// prelogin, postlogin, trickle and fdlimit: a crowd that holds what it sent, trickling; logged
// in, it sends uploadStart bytes of its resource first.
CrowdPlan HoldingCrowd(int connections, bool logIn, int uploadStart) {
    CrowdPlan plan;
    plan.connections = connections;
    plan.logIn = logIn;
    plan.inFlight = 1000;
    if (logIn) {
        const QByteArray name = fhnr::EncodeCounted(QStringLiteral("resource.bin"));
        plan.opening = Header(fhnr::CLIENT_CMD_SETRESOURCEDATA, 10u << 20) + name +
                       QByteArray(uploadStart, 'r');
    } else {
        // One byte short would finish the connect at the first trickle: 64 bytes short keeps
        // it unfinished for more than ten minutes.
        plan.opening = Header(fhnr::CLIENT_CONNECT, fhnr::kMaxConnectPayload) +
                       QByteArray(int(fhnr::kMaxConnectPayload) - 64, 'n');
    }
    return plan;
}

void CaseHolding(const Options& options, const char* name, bool logIn, int uploadStart) {
    if (logIn)
        std::printf(
            "%s: %d logged-in connections trickling a 10 MiB SETRESOURCEDATA (%d bytes "
            "first), held %d s\n",
            name, options.crowd, uploadStart, options.holdSeconds);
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
    Crowd crowd(port, HoldingCrowd(options.crowd, logIn, uploadStart));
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
    std::printf(
        "    server RSS: %.0f MiB at start, at most %.0f MiB while held (peak %.0f MiB)   goal < "
        "400 MiB\n",
        startRss, heldRss, server.PeakRssMiB());
    PrintClosed("connections", crowd, options.crowd, 0, "the first connected", nullptr);
    PrintClosesPerSecond(crowd, 0, "the first connected");
    std::printf("    closed during set-up %d, during the hold %d, still open at the end %d\n",
                closedInSetUp, crowd.ClosedByServer() - closedInSetUp, openAtEnd);
    std::this_thread::sleep_for(seconds(10));
    std::printf("    server RSS 10 s after they left: %.0f MiB   goal < 100 MiB\n",
                server.RssMiB());
    prober.Stop();
    Report("connect during set-up", prober.Of("during set-up"), "p99 < 50 ms");
    Report("connect during the hold", prober.Of("during the hold"), "p99 < 50 ms");
    // The crowd trickles all at once every 10 s: each span holds one of its rounds.
    ReportSlowestEach("connect during the hold", prober.Of("during the hold"), seconds(10),
                      "each < 50 ms");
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
    Crowd crowd(port, HoldingCrowd(connections, false, 0));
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
        else if (arg == "--trickle-start" && i + 1 < argc)
            options.trickleStart = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--room-waiters" && i + 1 < argc)
            options.roomWaiters = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--slow-bytes" && i + 1 < argc)
            options.slowBytes = std::max(1, std::atoi(argv[++i]));
        else
            chosen.push_back(arg);
    }
    const auto wanted = [&](const char* name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    {
        ServerProcess shown;
        const QByteArray cpus = qgetenv("SERVER_CPUS");
        std::printf("server %s%s%s\n", qPrintable(shown.Program()),
                    cpus.isEmpty() ? "" : " on CPUs ", cpus.constData());
    }
    if (wanted("fill")) CaseFill(options);
    if (wanted("closewait")) CaseCloseWait(options);
    if (wanted("waiters"))
        for (int waiters : options.waiters) CaseWaiters(options, waiters, false);
    if (wanted("storm")) CaseWaiters(options, options.roomWaiters, true);
    if (wanted("prelogin")) CaseHolding(options, "prelogin", false, 0);
    if (wanted("postlogin")) CaseHolding(options, "postlogin", true, options.uploadStart);
    if (wanted("trickle")) CaseHolding(options, "trickle", true, options.trickleStart);
    if (wanted("fdlimit")) CaseFdLimit(options);
    if (wanted("release")) CaseRelease(options);
    if (wanted("lists64")) CaseLists64();
    if (wanted("tightcpu")) CaseTightCpu();
    if (wanted("slow")) CaseSlow(options);
    return 0;
}
