// CrowdCaseKit: the pieces the cases of CrowdInputBench share (see its header comment): the
// bench's options, the server seen from /proc, the packets the crowds send, a logged-in
// client's round trips, and the shared room for received payloads kept full in the ways the
// cases need. Everything here runs on the calling thread unless it says otherwise.
#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "Crowd.h"
#include "ServerProcess.h"
#include "fhnr/Uuid.h"

namespace farmtest {
class TestPeer;
}

namespace crowdbench {

struct Options {
    int holdSeconds = 30;
    std::vector<int> waiters{2000, 5000};
    int crowd = 10000;
    int uploadStart = 4096;
    // The resource bytes each trickle peer sends before trickling: a whole gathering piece of
    // the server's streamed payloads.
    int trickleStart = 1 << 20;
    // The waiting crowds of storm and release.
    int roomWaiters = 2000;
    // The streamed upload of "slow" (17 minutes at 8 KiB/s).
    int slowBytes = 8 << 20;
};

// --- the server ----------------------------------------------------------------------------

// Whether the process still runs (not gone, not a zombie).
bool Alive(qint64 pid);

// Says so when the server ended during a case (its figures are then the crash's).
struct AliveCheck {
    const ServerProcess& server;
    ~AliveCheck() {
        if (!Alive(server.Pid())) std::printf("    THE SERVER ENDED during this case\n");
        std::fflush(stdout);
    }
};

bool StartServer(ServerProcess& server);

// The process's CPU use over the time, slept through here.
double CpuPercent(qint64 pid, std::chrono::seconds over);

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

// --- packets -------------------------------------------------------------------------------

QByteArray Header(std::uint32_t code, std::uint32_t dataLength,
                  const fhnr::Uuid& session = fhnr::Uuid::createUuid());
// A whole CLIENT_CMD_DESTROYTASKS of that many bytes of ids that match no task.
QByteArray WholeList(int bytes);
// The first sent bytes of a CLIENT_CMD_DESTROYTASKS announcing announced bytes of ids.
QByteArray ListStart(int announced, int sent);
// Writes all bytes by the deadline (the socket stays blocking for everyone else).
bool SendBy(int fd, const QByteArray& bytes, BenchClock::time_point deadline);
// Bytes in the socket's send queue; -1 when unknown.
int Unsent(int fd);

// --- a logged-in client's round trips ------------------------------------------------------

// ConnectionFlush round trips per second of a logged-in client, back to back for the time.
double FlushRate(farmtest::TestPeer& client, std::chrono::seconds over);
// A 16 MiB SETRESOURCEDATA of the session in 4 KiB writes and a ConnectionFlush behind it: the
// milliseconds until the flush answered, -1 when it did not within answerWithinS.
double UploadMs(farmtest::TestPeer& client, const fhnr::Uuid& session, int answerWithinS = 60);

// --- the shared room -----------------------------------------------------------------------

// The fillers: logged-in peers that each send all but the last 1 KiB of a 4 MiB list, then a
// byte every 10 s; together more than the room.
constexpr std::uint32_t kFillers = 66;
std::unique_ptr<Crowd> FillRoom(std::uint16_t port);

// Holders of 2 MiB of a 4 MiB list each (logged in): "keepers" send 24 KiB/s more, above the
// server's minimum rate (at most 2 MiB - 1 KiB more, so a list is never finished while a case
// runs: some 85 s of sending); "tricklers" send a byte every 10 s. Both started and waited for
// until their openings are written (or the server stopped taking them); the tricklers also until
// their openings have left their send queues, so that they hold their room before anybody else
// comes.
constexpr int kHolderAnnounced = 4 << 20;
constexpr int kHolderSent = 2 << 20;
std::unique_ptr<Crowd> RateKeepers(std::uint16_t port, int count);
std::unique_ptr<Crowd> TricklingHolders(std::uint16_t port, int count);

// A crowd of count logged-in peers that each write the opening and then wait for room, however
// slowly the server lets them log in (every one is to be parked), sending nothing more.
CrowdPlan WaitersPlan(int count, const QByteArray& opening);

// A 200 KiB list and a ConnectionFlush behind it, from a logged-in client, get no answer within
// 2 s. The client closes afterwards.
bool RoomFull(std::uint16_t port);
void PrintRoomFull(std::uint16_t port, const char* when = "");
// Checks whether the room is full until it is, a few times (holders' bytes may still be on
// their way in), and prints the outcome.
void PrintRoomFilled(std::uint16_t port);

// How many of the crowd the server closed, when (seconds after fromS, itself seconds from the
// crowd's start), and the goal when given.
void PrintClosed(const char* who, const Crowd& crowd, int of, double fromS, const char* from,
                 const char* goal);
// The same closes as a timeline: how many in each second after fromS that saw any.
void PrintClosesPerSecond(const Crowd& crowd, double fromS, const char* from);

}  // namespace crowdbench
