/*
 * Measures how a server copes with clients that upload slowly, wait for room or send large lists
 * at once, and prints the figures, mostly beside a goal. The slow, release and tightcpu cases each
 * start a server of their own, drive it with clients and read its CPU, memory, log or stored files
 * from outside; lists64 only picks sizes and hands over to ListAnswerCase. In each of these three,
 * order matters: clients are logged in or settled before a measurement starts, and counters are
 * read before the next step disturbs them.
 */
#include "CrowdRoomCases.h"

#include <poll.h>
#include <sys/socket.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "ConnectProber.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ListAnswer.h"
#include "fhnr/Payload.h"

using namespace crowdbench;

namespace {

using farmtest::TestPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// --- slow ------------------------------------------------------------------------------------

// 8 KiB/s, as 1 KiB every 125 ms.
constexpr int kSlowPiece = 1 << 10;
constexpr auto kSlowEvery = milliseconds(125);
// Task data under 1 MiB is kept in memory while it arrives.
constexpr int kBufferedBytes = 900 << 10;
// How long the finished upload waits for the answer to its flush. An upload that was sent whole
// but gets no answer in this time counts as not completed.
constexpr int kSlowAnswerMs = 60000;
constexpr int kStoredWithinMs = 10000;

// One upload of slow: a logged-in client sends a data payload at 8 KiB/s, then ConnectionFlush.
struct SlowUpload {
    // The first three fields are set by the case before the thread starts; the rest is filled in
    // by RunSlowUpload and may be read only after that thread is joined.
    const char* what = "";
    std::uint32_t code = 0;
    int payloadBytes = 0;
    // Fresh for each upload, so the two uploads do not share a session and StoredInSession can
    // find each one's folder by this id.
    fhnr::Uuid session = fhnr::Uuid::createUuid();
    fhnr::Uuid task = fhnr::Uuid::createUuid();
    // What became of it.
    bool loggedIn = false;
    bool completed = false;  // the flush was answered
    bool closed = false;     // the server closed the connection
    // Payload bytes of the pieces that went out whole. The packet header is not counted, nor is a
    // piece whose sending failed.
    qint64 sent = 0;
    // Seconds from just before the packet header is sent until the outcome is known, so it
    // includes the wait for the flush's answer or for the server's close.
    double endedS = 0;
    qint64 dataBytes = 0;  // the payload's data, without its text
};

// The peer's end of the stream has come (the server closed or reset the connection).
bool ServerHungUp(int fd) {
    // POLLRDHUP reports the peer's FIN even while unread bytes are still queued, where POLLIN
    // alone would look like ordinary data.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte = 0;
    // A readable socket that yields 0 bytes is at its end. Peeking leaves any real answer in the
    // stream for a later Sync, and MSG_DONTWAIT keeps the check from blocking the paced upload.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Runs on a thread of its own and reports only through upload, which must outlive it. A failure
// before the session and task exist leaves loggedIn false and the other results at their defaults.
void RunSlowUpload(std::uint16_t port, SlowUpload* upload) {
    TestPeer peer;
    if (!peer.Connect(port) || !peer.Handshake(QStringLiteral("slow uploader")) ||
        !peer.Send(fhnr::CLIENT_CMD_CREATESESSION, upload->session, {}, 0,
                   fhnr::EncodeText(QStringLiteral("slow"))) ||
        !peer.Send(fhnr::CLIENT_CMD_CREATETASK, upload->session, upload->task, 0,
                   fhnr::EncodeText(QStringLiteral("slow task"))) ||
        !peer.Sync())
        return;
    upload->loggedIn = true;
    const QByteArray text = fhnr::EncodeCounted(QStringLiteral("slow.bin"));
    // The encoded name takes part of payloadBytes and the data fills the rest, so payloadBytes
    // must be larger than the name. The data size is kept because StoredInSession looks for a file
    // of that size, not of the payload's.
    upload->dataBytes = upload->payloadBytes - text.size();
    const QByteArray payload =
        fhnr::EncodeCounted(QStringLiteral("slow.bin"), QByteArray(int(upload->dataBytes), 's'));
    fhnr::PacketHeader header(upload->code);
    header.sessionID = upload->session;
    header.taskID = upload->task;
    // The whole length is announced up front, so the server knows from the header how much is
    // still to come while the pieces trickle in.
    header.dataLength = std::uint32_t(payload.size());
    const auto start = BenchClock::now();
    auto due = start;
    bool failed = !peer.SendRaw(header.ToBytes());
    while (!failed && upload->sent < payload.size()) {
        // Sleeps until a fixed point in time rather than for a fixed span, so time spent sending
        // does not slow the rate. After a stall, the overdue pieces follow without sleeping until
        // the schedule is caught up.
        std::this_thread::sleep_until(due);
        if (ServerHungUp(peer.Descriptor())) break;
        const int piece = int(std::min<qint64>(kSlowPiece, payload.size() - upload->sent));
        // The limit counts from the time the piece was due, not from now, so lateness is carried
        // along: a piece begun 4 s late has 6 s left to go out.
        failed = !SendBy(peer.Descriptor(), payload.mid(upload->sent, piece), due + seconds(10));
        if (!failed) upload->sent += piece;
        due += kSlowEvery;
    }
    // The flush may follow only a complete payload; sent earlier, its bytes would be taken as part
    // of the announced data. The order of the two conditions ensures that.
    upload->completed = upload->sent == payload.size() && peer.Sync(kSlowAnswerMs);
    // A close may arrive slightly after the send that failed because of it, so an upload that did
    // not complete gets up to a second for the hang-up to show. This tells a closed connection
    // from one merely left unanswered.
    upload->closed = !upload->completed &&
                     farmtest::WaitUntil([&] { return ServerHungUp(peer.Descriptor()); }, 1000);
    upload->endedS = std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Whether the session's folder in the server's store holds a file of exactly that many bytes
// (the stored data; waits a little, as the file may be renamed into place just after).
bool StoredInSession(const QString& workingFolder, const fhnr::Uuid& session, qint64 bytes) {
    const QString name = session.toString();
    // Each try searches afresh, since folder and file may appear between tries. The session's
    // folder may lie at any depth under workingFolder, but only files directly inside it count,
    // and they are matched by size alone, not by content.
    return farmtest::WaitUntil(
        [&] {
            QDirIterator folders(workingFolder, {name}, QDir::Dirs, QDirIterator::Subdirectories);
            while (folders.hasNext()) {
                QDirIterator files(folders.next(), QDir::Files);
                while (files.hasNext())
                    if (QFileInfo(files.next()).size() == bytes) return true;
            }
            return false;
        },
        kStoredWithinMs, 100);
}

}  // namespace

void CaseSlow(const Options& options) {
    std::printf(
        "slow: an idle server, two logged-in clients each sending a payload at 8 KiB/s, then "
        "ConnectionFlush\n");
    ServerProcess server;
    if (!StartServer(server)) return;
    // Declared after server and therefore destroyed before it, on every way out of the function,
    // while the server object still exists.
    const AliveCheck aliveCheck{server};
    SlowUpload streamed;
    streamed.what = "streamed SETRESOURCEDATA";
    streamed.code = fhnr::CLIENT_CMD_SETRESOURCEDATA;
    streamed.payloadBytes = options.slowBytes;
    SlowUpload buffered;
    buffered.what = "buffered SETTASKDATA";
    buffered.code = fhnr::CLIENT_CMD_SETTASKDATA;
    // 900 KiB stays below the 1 MiB limit, so this upload takes the in-memory path; at 8 KiB/s it
    // lasts 112.5 s.
    buffered.payloadBytes = kBufferedBytes;
    std::printf("    %s of %d KiB (%.0f s at 8 KiB/s) and %s of %d KiB (%.0f s)\n", streamed.what,
                streamed.payloadBytes >> 10, streamed.payloadBytes / 8192.0, buffered.what,
                buffered.payloadBytes >> 10, buffered.payloadBytes / 8192.0);
    std::fflush(stdout);
    // Both uploads run at the same time, each thread writing only its own struct. They are joined
    // before anything is read, so the results need no lock.
    std::thread first(RunSlowUpload, server.Port(), &streamed);
    std::thread second(RunSlowUpload, server.Port(), &buffered);
    first.join();
    second.join();
    for (const SlowUpload* upload : {&streamed, &buffered}) {
        std::printf("    %-25s %4d KiB: ", upload->what, upload->payloadBytes >> 10);
        if (!upload->loggedIn) {
            std::printf("the client could not log in and create its session\n");
            continue;
        }
        // The store is searched only for a completed upload, so a failed one does not cost the
        // wait of up to 10 s for a file.
        if (upload->completed)
            std::printf("completed after %.1f s, %s", upload->endedS,
                        StoredInSession(server.WorkingFolder(), upload->session, upload->dataBytes)
                            ? "stored"
                            : "NOT stored");
        else
            std::printf("%s after %.1f s, %lld of %d bytes sent",
                        upload->closed ? "closed by the server" : "not answered", upload->endedS,
                        static_cast<long long>(upload->sent), upload->payloadBytes);
        std::printf("   goal completed and stored\n");
    }
    const QStringList records = server.LogRecords().filter(QStringLiteral("Payload arriving at"));
    std::printf("    the log's \"Payload arriving at\" records: %lld\n",
                static_cast<long long>(records.size()));
    for (const QString& record : records) std::printf("      %s\n", qPrintable(record.trimmed()));
    std::fflush(stdout);
}

// --- release -------------------------------------------------------------------------------

namespace {

constexpr int kReleaseKeepers = 132;
constexpr int kWaiterSent = 128 << 10;
// This span and the next, like the RSS goal, also appear as plain numbers in the printed texts (5
// s, 10 s, 100 MiB), so a change here needs those changed too.
constexpr auto kAfterRelease = seconds(5);
constexpr auto kAfterLeaving = seconds(10);
constexpr auto kRssEvery = milliseconds(250);
constexpr double kRestingRssGoalMiB = 100;

}  // namespace

void CaseRelease(const Options& options) {
    std::printf(
        "release: the room kept by %d keepers, %d waiters each behind a 4 MiB list header and "
        "128 KiB; then the keepers close, then everybody leaves (each with a FIN)\n",
        kReleaseKeepers, options.roomWaiters);
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    const std::uint16_t port = server.Port();
    // The keepers must fill the room before the waiters come; otherwise the waiters would be let
    // in instead of waiting.
    auto keepers = RateKeepers(port, kReleaseKeepers);
    PrintRoomFilled(port);
    std::printf("    server RSS with the keepers: %.0f MiB\n", server.RssMiB());

    ConnectProber prober(port);
    // Phase names the stretch that the following probes belong to, and Of looks it up by the same
    // text at the end, so the strings must match exactly.
    prober.Phase("while waiters arrive");
    Crowd waiters(port, WaitersPlan(options.roomWaiters, ListStart(kHolderAnnounced, kWaiterSent)));
    waiters.Start();
    prober.WaitSettled(waiters, "while waiters arrive");
    std::printf(
        "    waiters: %d logged in, %d sent their 128 KiB, %d failed, in %.1f s; server RSS %.0f "
        "MiB\n",
        waiters.LoggedIn(), waiters.Sent(), waiters.Failed(),
        std::chrono::duration<double>(BenchClock::now() - waiters.Started()).count(),
        server.RssMiB());
    std::fflush(stdout);

    prober.Phase("after the keepers closed");
    // Started before the keepers close, so the CPU spent on closing them and on letting waiters in
    // is included.
    const CpuMeter releaseCpu(server.Pid());
    keepers->Close();
    double releaseRss = 0;
    for (const auto until = BenchClock::now() + kAfterRelease; BenchClock::now() < until;) {
        // The peak is sampled every 250 ms, about 20 times in the 5 s, so a shorter spike can go
        // unseen.
        releaseRss = std::max(releaseRss, server.RssMiB());
        std::this_thread::sleep_for(kRssEvery);
    }
    const double releasePercent = releaseCpu.Percent();
    const double releaseEndRss = server.RssMiB();
    // Read before the waiters close by themselves, so that it covers only connections the server
    // ended.
    const int waitersClosed = waiters.ClosedByServer();

    prober.Phase("after everybody left");
    waiters.Close();
    const auto left = BenchClock::now();
    // Stays -1 until RSS is first seen below the goal, and then keeps that first time. The loop
    // still runs its full 10 s, giving the last probe phase its whole span; RSS may rise again
    // meanwhile, which is why the final value is printed too.
    double restedAfterS = -1;
    for (const auto until = left + kAfterLeaving; BenchClock::now() < until;) {
        if (restedAfterS < 0 && server.RssMiB() < kRestingRssGoalMiB)
            restedAfterS = std::chrono::duration<double>(BenchClock::now() - left).count();
        std::this_thread::sleep_for(kRssEvery);
    }
    prober.Phase("");
    prober.Stop();
    std::printf(
        "    the %lld s after the keepers closed: server CPU %.0f %%, RSS at most %.0f MiB, %.0f "
        "MiB at the end; waiters closed by the server %d\n",
        static_cast<long long>(kAfterRelease.count()), releasePercent, releaseRss, releaseEndRss,
        waitersClosed);
    std::printf("    after everybody left: RSS %.0f MiB after %lld s", server.RssMiB(),
                static_cast<long long>(kAfterLeaving.count()));
    if (restedAfterS >= 0)
        std::printf(", under 100 MiB after %.1f s", restedAfterS);
    else
        std::printf(", not under 100 MiB");
    std::printf("   goal < 100 MiB within 10 s\n");
    Report("connect while waiters arrive", prober.Of("while waiters arrive"), "p99 < 50 ms");
    Report("connect 5 s after release", prober.Of("after the keepers closed"), "p99 < 50 ms");
    Report("connect after all left", prober.Of("after everybody left"), "p99 < 50 ms");
}

// --- lists64 -------------------------------------------------------------------------------

namespace {

constexpr int kLists = 64;
// 16 bytes for each id: 262144 x 16 = 4194304 bytes. The tightcpu case uses the same list size.
constexpr int kListIds = 262144;  // 4 MiB: 64 of them are the whole room

}  // namespace

void CaseLists64() {
    std::printf(
        "lists64: %d logged-in clients each send a 4 MiB list at once, then ConnectionFlush\n",
        kLists);
    std::fflush(stdout);
    ListAnswerCase(kLists, kListIds);
}

// --- tightcpu ------------------------------------------------------------------------------

namespace {

// The reactor thread is the one that works while the server skips payloads of an unknown code
// (1 MiB each): reading them is all the work there is (the server does not name its threads).
constexpr std::uint32_t kUnknownCode = 0x7F000000;
constexpr int kSkippedBytes = 128 << 20;
constexpr int kSkipPiece = 1 << 20;
// Free: at most 16 lists of 4 MiB in flight, a quarter of the 256 MiB room. Tight: 192 clients
// ask for 768 MiB at once, three times the room, so nearly every list arrives in grants as
// others finish.
constexpr int kFreeSenders = 16;
// If all are answered, the free run carries 16 x 16 = 256 lists, 1024 MiB, and the tight run 192 x
// 2 = 384 lists, 1536 MiB. The totals differ, so the runs are compared per MiB.
constexpr int kFreeListsEach = 16;
constexpr int kTightSenders = 192;
constexpr int kTightListsEach = 2;
constexpr int kListAnswerMs = 180000;
constexpr auto kSettleBetween = seconds(3);
// Printed without decimals, so a goal of 1.5 would show as 2.
constexpr double kTightGoal = 2.0;

// CPU seconds used so far by each thread, keyed by thread id. A single reading says little;
// FindReactorThread subtracts two of them.
std::map<qint64, double> ThreadsCpu(qint64 pid) {
    std::map<qint64, double> cpu;
    for (qint64 tid : ThreadIds(pid)) cpu[tid] = ThreadCpuSeconds(pid, tid);
    return cpu;
}

// The kernel function the thread is sleeping in, as procfs gives it; empty when the file cannot be
// opened. It is printed as a hint that the right thread was picked.
QString WaitChannel(qint64 pid, qint64 tid) {
    QFile file(QStringLiteral("/proc/%1/task/%2/wchan").arg(pid).arg(tid));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

// The reactor thread's id (0 when the skip failed), found as above.
qint64 FindReactorThread(const ServerProcess& server) {
    auto client = ConnectedClient(server.Port(), QStringLiteral("skipper"));
    if (!client) return 0;
    // Taken after the client is connected, so that accepting it and logging it in do not count
    // towards any thread.
    const std::map<qint64, double> before = ThreadsCpu(server.Pid());
    const double processBefore = ProcessCpuSeconds(server.Pid());
    const QByteArray packet = Header(kUnknownCode, kSkipPiece) + QByteArray(kSkipPiece, 'k');
    bool sent = true;
    for (int left = kSkippedBytes; sent && left > 0; left -= kSkipPiece)
        sent = client->SendRaw(packet);
    // The answer to the flush shows that the server has got through all 128 packets. Without this
    // wait the second reading could come while much of the data was still unread.
    if (!sent || !client->Sync(kListAnswerMs)) return 0;
    qint64 busiest = 0;
    // Below any real usage, so the first thread is taken even if it used no measurable CPU.
    double most = -1;
    for (const auto& [tid, cpu] : ThreadsCpu(server.Pid())) {
        const auto earlier = before.find(tid);
        // A thread that started after the first reading has no earlier value and counts from zero.
        const double used = cpu - (earlier == before.end() ? 0 : earlier->second);
        if (used > most) {
            most = used;
            busiest = tid;
        }
    }
    const double process = ProcessCpuSeconds(server.Pid()) - processBefore;
    std::printf(
        "    reactor thread: %lld, %.0f %% of the server's CPU while it skipped %d MiB of "
        "unknown codes; waits in %s\n",
        static_cast<long long>(busiest), process > 0 ? 100.0 * most / process : 0.0,
        kSkippedBytes >> 20, qPrintable(WaitChannel(server.Pid(), busiest)));
    return busiest;
}

struct ListRun {
    int lists = 0;
    int answered = 0;
    double mib = 0;
    double seconds = 0;
    double reactorS = 0;
    double serverS = 0;
};

// senders logged-in clients each send listsEach lists one after another, each waiting for the
// answer (a ConnectionFlush behind the list) before the next.
ListRun SendLists(const ServerProcess& server, qint64 reactor, int senders, int listsEach,
                  const QByteArray& list) {
    // All clients log in before the clocks are read, so logging in is in neither the time nor the
    // CPU figures.
    auto clients = LoggedInClients(server.Port(), senders);
    ListRun run;
    // Counts from the clients actually returned, not from the number asked for.
    run.lists = int(clients.size()) * listsEach;
    std::vector<int> answered(clients.size(), 0);
    const double reactorBefore = ThreadCpuSeconds(server.Pid(), reactor);
    const double serverBefore = ProcessCpuSeconds(server.Pid());
    const auto start = BenchClock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < listsEach; ++n) {
                // A client gives up at its first failure; its remaining lists then show up as
                // unanswered.
                if (!clients[i]->SendRaw(list) || !clients[i]->Sync(kListAnswerMs)) return;
                // Each thread writes only its own element, and the vector does not grow while they
                // run, so no lock is needed. The sum is taken after the joins.
                ++answered[i];
            }
        });
    for (std::thread& thread : threads) thread.join();
    run.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
    run.reactorS = ThreadCpuSeconds(server.Pid(), reactor) - reactorBefore;
    run.serverS = ProcessCpuSeconds(server.Pid()) - serverBefore;
    for (int count : answered) run.answered += count;
    // Only answered lists count here, while the CPU figures cover all work done. Lists that failed
    // partway therefore raise the cost per MiB.
    run.mib = double(run.answered) * double(list.size()) / 1048576.0;
    return run;
}

// Returns the reactor's milliseconds of CPU per MiB, or 0 when nothing was answered. For example,
// 2 s over 1024 MiB gives 1.953.
double PrintRun(const char* room, int senders, int listsEach, const ListRun& run) {
    const double perMiB = run.mib > 0 ? 1000.0 * run.reactorS / run.mib : 0;
    std::printf(
        "    room %-5s %2d clients x %2d lists: %d of %d answered, %.0f MiB in %.1f s (%.0f "
        "MiB/s); reactor %.2f s = %.3f ms/MiB; server %.1f s = %.3f ms/MiB\n",
        room, senders, listsEach, run.answered, run.lists, run.mib, run.seconds,
        run.seconds > 0 ? run.mib / run.seconds : 0.0, run.reactorS, perMiB, run.serverS,
        run.mib > 0 ? 1000.0 * run.serverS / run.mib : 0.0);
    std::fflush(stdout);
    return perMiB;
}

}  // namespace

void CaseTightCpu() {
    std::printf(
        "tightcpu: the reactor thread's CPU per MiB received, 4 MiB lists with the room free and "
        "tight\n");
    ServerProcess server;
    if (!StartServer(server)) return;
    const AliveCheck aliveCheck{server};
    // Must come before the list runs, while the server is otherwise idle: the thread is recognised
    // by being the busiest, and other work would blur that.
    const qint64 reactor = FindReactorThread(server);
    if (reactor == 0) {
        std::printf(
            "    the reactor thread was not found (the skipped payload was not answered)\n");
        return;
    }
    const QByteArray list = UnknownIdList(kListIds);
    const double free = PrintRun("free", kFreeSenders, kFreeListsEach,
                                 SendLists(server, reactor, kFreeSenders, kFreeListsEach, list));
    // Gives the server time to finish with the first run, so its leftover work is not charged to
    // the tight one.
    std::this_thread::sleep_for(kSettleBetween);
    const double tight = PrintRun("tight", kTightSenders, kTightListsEach,
                                  SendLists(server, reactor, kTightSenders, kTightListsEach, list));
    // Dividing the two costs cancels the machine's speed to a large degree: 0.6 against 0.4 ms/MiB
    // gives 1.50. A ratio of 0.00 can also mean that a run had nothing answered, so read it
    // together with the counts above.
    std::printf("    reactor CPU per MiB, tight / free: %.2f   goal <= %.0f\n",
                free > 0 ? tight / free : 0.0, kTightGoal);
    std::fflush(stdout);
}
