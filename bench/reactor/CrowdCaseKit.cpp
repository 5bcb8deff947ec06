/*
 * Loads a server from the client side, measures it and prints how it copes. Room is occupied by
 * unfinished lists: a header announces more bytes than are sent, and the Crowd holding those
 * connections is handed to the caller, who owns it from then on. Whether the room is full is
 * inferred from outside, by a fresh client whose list and flush go unanswered. Set-up has a fixed
 * order: start a crowd, wait until its openings are written, then check the room or go on. These
 * waits end at a deadline and their outcome is printed, not returned, so a case may go on with a
 * room that did not fill.
 */
#include "CrowdCaseKit.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "fhnr/Payload.h"

namespace crowdbench {

namespace {

using farmtest::TestPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kFillAnnounced = 4u << 20;
// One budget for a whole check, shared by writing the list and waiting for the flush's answer.
constexpr int kFullAnswerMs = 2000;
// The holders' bytes may still be on their way in (a server that charges what arrived counts
// the room full only once it has read them): checked until full, for this long at most.
constexpr auto kFullWithin = seconds(30);
constexpr auto kFullCheckEvery = milliseconds(200);
// Keepers send 6 KiB every 250 ms: 24 KiB/s, half again the server's minimum of 16 KiB/s.
constexpr auto kKeeperEvery = milliseconds(250);
constexpr int kKeeperBytes = 6 << 10;
// Waiters connecting or logging in at once, and how long each may take to log in.
constexpr int kWaitersInFlight = 1000;
constexpr auto kWaitersSetUpWait = seconds(120);
// Holders have written their openings once nothing more went for this long.
constexpr int kHoldersQuietMs = 2000;
constexpr auto kDeliveredWithin = seconds(30);
constexpr int kHoldersAtMostMs = 120000;

// Overwrites the plan's connections, logIn, opening and inFlight, so callers choose just how the
// holders go on after their opening. The wait can end with fewer openings written than count; the
// printed line shows it.
std::unique_ptr<Crowd> Holders(std::uint16_t port, int count, const char* who, CrowdPlan plan) {
    plan.connections = count;
    plan.logIn = true;
    plan.opening = ListStart(kHolderAnnounced, kHolderSent);
    plan.inFlight = count;
    auto holders = std::make_unique<Crowd>(port, plan);
    holders->Start();
    holders->WaitSent(kHoldersQuietMs, kHoldersAtMostMs);
    std::printf("    %d %s logged in, %d wrote their 2 MiB of a 4 MiB list, %.0f MiB written\n",
                holders->LoggedIn(), who, holders->Sent(), holders->BytesWritten() / 1048576.0);
    std::fflush(stdout);
    return holders;
}

}  // namespace

// --- the server ----------------------------------------------------------------------------

bool Alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one to trust: in "42 (a) b) S 1" it is at 8 and the state at 10. Without any ')' this
    // gives 1, which the check below rejects.
    const int state = text.lastIndexOf(')') + 2;
    return state > 1 && state < text.size() && text[state] != 'Z';
}

bool StartServer(ServerProcess& server) {
    if (server.Start()) return true;
    std::printf("    the server %s did not start\n", qPrintable(server.Program()));
    return false;
}

double CpuPercent(qint64 pid, seconds over) {
    const double before = ProcessCpuSeconds(pid);
    const auto start = BenchClock::now();
    std::this_thread::sleep_for(over);
    // Divides by the time measured, since the sleep may overrun. 100 stands for one CPU kept busy:
    // 1.5 CPU seconds in 3 s give 50.
    const double elapsed = std::chrono::duration<double>(BenchClock::now() - start).count();
    return 100.0 * (ProcessCpuSeconds(pid) - before) / elapsed;
}

// --- packets -------------------------------------------------------------------------------

QByteArray Header(std::uint32_t code, std::uint32_t dataLength, const fhnr::Uuid& session) {
    // dataLength is just what the packet announces; nothing here ties it to the bytes that follow,
    // which is what lets ListStart build unfinished lists.
    fhnr::PacketHeader header(code);
    header.sessionID = session;
    header.taskID = fhnr::Uuid::createUuid();
    header.dataLength = dataLength;
    return header.ToBytes();
}

// bytes must be a multiple of 16, as every step copies in a whole id: 200 KiB makes 12,800 ids.
QByteArray WholeList(int bytes) {
    QByteArray ids(bytes, 0);
    for (int i = 0; i < bytes; i += 16) {
        const fhnr::Uuid id = fhnr::Uuid::createUuid();
        std::memcpy(ids.data() + i, id.data(), fhnr::Uuid::kSize);
    }
    return Header(fhnr::CLIENT_CMD_DESTROYTASKS, std::uint32_t(bytes)) + ids;
}

// sent counts list bytes alone; the header comes on top. The filler is no real id, so this suits
// lists that stay unfinished.
QByteArray ListStart(int announced, int sent) {
    return Header(fhnr::CLIENT_CMD_DESTROYTASKS, std::uint32_t(announced)) + QByteArray(sent, 'l');
}

// On false, part of the bytes may already be out, leaving the connection in the middle of a
// packet.
bool SendBy(int fd, const QByteArray& bytes, BenchClock::time_point deadline) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        // MSG_DONTWAIT applies to this call alone, so the descriptor's own flags stay as they are;
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.constData() + offset, std::size_t(bytes.size() - offset),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // The deadline is looked at just when a send made no progress, so bytes that keep flowing
        // may run past it.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - BenchClock::now());
        if (left.count() <= 0) return false;
        // The result of the poll is not needed: after room, a time-out or a signal alike, the next
        // send decides.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, int(left.count()));
    }
    return true;
}

// For TCP this includes bytes sent but not yet acknowledged. 0 means the other side's kernel has
// them all, not that the program there has read them.
int Unsent(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// --- a logged-in client's round trips ------------------------------------------------------

double FlushRate(TestPeer& client, seconds over) {
    const auto start = BenchClock::now();
    int trips = 0;
    while (BenchClock::now() - start < over) {
        if (!client.Sync(10000)) break;
        ++trips;
    }
    // Uses the real elapsed time, which includes a last trip that ran over or failed: 100 trips in
    // 1 s and then a Sync that fails after 10 s give about 9 per second.
    return trips / std::chrono::duration<double>(BenchClock::now() - start).count();
}

double UploadMs(TestPeer& client, const fhnr::Uuid& session, int answerWithinS) {
    // Limits how long a single blocking send may stall, not the upload as a whole, and stays set
    // on the client's socket afterwards.
    timeval wait{answerWithinS, 0};
    ::setsockopt(client.Descriptor(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const QByteArray name = fhnr::EncodeCounted(QStringLiteral("upload.bin"));
    const int total = 16 << 20;
    const QByteArray piece(4096, 'u');
    const auto start = BenchClock::now();
    if (!client.SendRaw(Header(fhnr::CLIENT_CMD_SETRESOURCEDATA, std::uint32_t(total), session)) ||
        !client.SendRaw(name))
        return -1;
    // The announced total covers the name too, so the data is shorter by its size: a name of n
    // bytes, below 4096, leaves a last piece of 4096 - n. Sending full pieces throughout would
    // spill into the next packet.
    for (int left = total - int(name.size()); left > 0; left -= piece.size())
        if (!client.SendRaw(left >= piece.size() ? piece : piece.left(left))) return -1;
    // The flush gets what the writes left over: with 60 s allowed and 45 s spent writing, it has
    // 15 s.
    const auto left = std::chrono::duration_cast<milliseconds>(start + seconds(answerWithinS) -
                                                               BenchClock::now());
    if (left.count() <= 0 || !client.Sync(int(left.count()))) return -1;
    return Millis(BenchClock::now() - start);
}

// --- the shared room -----------------------------------------------------------------------

std::unique_ptr<Crowd> FillRoom(std::uint16_t port) {
    CrowdPlan plan;
    plan.connections = int(kFillers);
    plan.logIn = true;
    // 66 times 4 MiB - 1 KiB is about 263.9 MiB, just above the room's 256 MiB. The missing 1,024
    // bytes last for hours at a byte every 10 s.
    plan.opening = Header(fhnr::CLIENT_CMD_DESTROYTASKS, kFillAnnounced) +
                   QByteArray(int(kFillAnnounced) - 1024, 'f');
    plan.inFlight = int(kFillers);
    auto fillers = std::make_unique<Crowd>(port, plan);
    fillers->Start();
    fillers->WaitSent(2000, 60000);
    std::printf("    room: %d fillers logged in, %d wrote their 4 MiB - 1 KiB, %.0f MiB written\n",
                fillers->LoggedIn(), fillers->Sent(), fillers->BytesWritten() / 1048576.0);
    PrintRoomFilled(port);
    return fillers;
}

void PrintRoomFilled(std::uint16_t port) {
    const auto deadline = BenchClock::now() + kFullWithin;
    bool full = false;
    int checks = 0;
    for (;;) {
        ++checks;
        full = RoomFull(port);
        // Tested after the check, so there is at least one check, and the last may end past the
        // deadline.
        if (full || BenchClock::now() >= deadline) break;
        std::this_thread::sleep_for(kFullCheckEvery);
    }
    std::printf("    room full: %s (%d check%s)\n", full ? "yes" : "no", checks,
                checks == 1 ? "" : "s");
    std::fflush(stdout);
}

bool RoomFull(std::uint16_t port) {
    auto client = ConnectedClient(port, QStringLiteral("checker"));
    // A checker that cannot log in says nothing about the room, and counts as not full.
    if (!client) return false;
    const auto deadline = BenchClock::now() + milliseconds(kFullAnswerMs);
    const QByteArray flush =
        fhnr::MakePacket(fhnr::CLIENT_CMD_STRING, {}, {}, 0, fhnr::EncodeText("ConnectionFlush"))
            .ToBytes();
    // The flush sits behind the list, so its answer shows that the list got through. A list that
    // cannot even be written in time already counts as a full room.
    if (!SendBy(client->Descriptor(), WholeList(200 << 10) + flush, deadline)) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - BenchClock::now());
    // At least 1 ms, so that a budget used up by the writing does not become a zero or negative
    // wait.
    return !client->WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr,
                            std::max<int>(1, int(left.count())));
}

std::unique_ptr<Crowd> RateKeepers(std::uint16_t port, int count) {
    CrowdPlan plan;
    plan.trickleEvery = kKeeperEvery;
    plan.trickleBytes = kKeeperBytes;
    // 2 MiB - 1 KiB is 341 writes of 6 KiB and a remainder; the last 1 KiB is held back because a
    // finished list would no longer hold its room.
    plan.trickleAtMost = kHolderAnnounced - kHolderSent - 1024;
    return Holders(port, count, "keepers (24 KiB/s)", plan);
}

std::unique_ptr<Crowd> TricklingHolders(std::uint16_t port, int count) {
    CrowdPlan plan;
    plan.countDelivered = true;
    auto tricklers = Holders(port, count, "tricklers (a byte every 10 s)", plan);
    // Written is not read: the server's socket and their own hold a few MiB each. Whoever comes
    // next finds the tricklers' room taken only once the server has their bytes.
    const auto deadline = BenchClock::now() + kDeliveredWithin;
    // Compared with Sent rather than count, so peers that did not get to write their opening do
    // not hold this up until the deadline.
    while (tricklers->Delivered() < tricklers->Sent() && BenchClock::now() < deadline)
        std::this_thread::sleep_for(kFullCheckEvery);
    std::printf("    %d of the tricklers' openings left their send queues\n",
                tricklers->Delivered());
    return tricklers;
}

CrowdPlan WaitersPlan(int count, const QByteArray& opening) {
    CrowdPlan plan;
    plan.connections = count;
    plan.logIn = true;
    plan.opening = opening;
    plan.trickle = false;
    // Of 5,000 waiters, at most 1,000 are being set up at a time; the others start as these get
    // done.
    plan.inFlight = kWaitersInFlight;
    plan.setUpWait = kWaitersSetUpWait;
    return plan;
}

// A single check, without the repeats of PrintRoomFilled, for moments when the room's state should
// already have settled.
void PrintRoomFull(std::uint16_t port, const char* when) {
    std::printf("    room full%s: %s\n", when, RoomFull(port) ? "yes" : "no");
    std::fflush(stdout);
}

void PrintClosed(const char* who, const Crowd& crowd, int of, double fromS, const char* from,
                 const char* goal) {
    std::vector<double> times = crowd.ClosedAfter();
    // Moves the times to the caller's zero: a close 30 s after the crowd's start with fromS 12
    // shows as 18 s, and one before fromS comes out negative. The first and last printed below
    // rely on ClosedAfter being in ascending order.
    for (double& t : times) t -= fromS;
    std::printf("    %s closed by the server: %d of %d", who, int(times.size()), of);
    if (!times.empty())
        std::printf(" (first %.1f s, median %.1f s, last %.1f s after %s)", times.front(),
                    farmtest::Percentile(times, 0.5), times.back(), from);
    if (goal) std::printf("   goal %s", goal);
    std::printf("\n");
    std::fflush(stdout);
}

void PrintClosesPerSecond(const Crowd& crowd, double fromS, const char* from) {
    std::map<long, int> perSecond;
    // floor keeps closes before fromS apart: -0.4 counts in second -1, where a plain cast would
    // put it in second 0. The map then yields the seconds in order.
    for (double t : crowd.ClosedAfter()) ++perSecond[long(std::floor(t - fromS))];
    if (perSecond.empty()) return;
    std::printf("    closes in each second after %s:", from);
    for (const auto& [second, count] : perSecond) std::printf(" %lds %d,", second, count);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace crowdbench
