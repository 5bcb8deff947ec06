// RepeatSubmitBench: how the server slows down as finished tasks accumulate.
//
// An in-process server (127.0.0.1, OS-chosen port, queue documents on, working folder and
// render bin in a fresh folder below TMPDIR or the folder given) gets A agents that answer
// every task at once with a started report, one result of R bytes and a completion. The same
// scene of T frames ("...\shot\frame_0001.png", ...) is then submitted N times in a row, each
// time as a new session, and every submission waits until all its tasks are done. The
// completed queue and the render bin grow with every round; the figure to watch is the time
// of the last round against the first (goal: at most 20% more). Each round also shows the
// CPU time of the whole process and the bytes it wrote, which vary much less than the time on
// a shared machine.
// Usage: RepeatSubmitBench [--rounds N] [--tasks T] [--agents A] [--result-bytes R] [--folder F]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/ServerQueue.h"
#include "NetServer/ServerSettings.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/Payload.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int rounds = 12;
    int tasks = 100;
    int agents = 4;
    int resultBytes = 1024;
    QString folder;
};

struct BenchAgent {
    std::unique_ptr<farmtest::TestPeer> peer;
    fhnr::PacketFramer framer;
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Answers every execute command at once until stop is set; counts acknowledged completions.
void RunAgents(std::vector<BenchAgent>& agents, const QByteArray& result,
               std::atomic<int>& completed, std::atomic<bool>& stop) {
    std::vector<pollfd> fds;
    for (BenchAgent& agent : agents) fds.push_back({agent.peer->Descriptor(), POLLIN, 0});
    std::vector<char> buffer(65536);
    while (!stop.load()) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) continue;
            std::vector<fhnr::Packet> packets;
            agents[i].framer.Feed(buffer.data(), static_cast<std::size_t>(n), &packets);
            for (const fhnr::Packet& p : packets) {
                farmtest::TestPeer& peer = *agents[i].peer;
                if (p.header.messageID == fhnr::AGENT_CMD_EXECUTETASK) {
                    peer.Send(fhnr::AGENT_STATUS_TASKSTARTED, p.header.sessionID, p.header.taskID,
                              1);
                    peer.Send(fhnr::AGENT_STATUS_TASKRESULT, p.header.sessionID, p.header.taskID,
                              0, result);
                    peer.Send(fhnr::AGENT_STATUS_TASKCOMPLETED, p.header.sessionID,
                              p.header.taskID);
                } else if (p.header.messageID == fhnr::AGENT_CMD_TASKCOMPLETEDACK) {
                    ++completed;
                }
            }
        }
    }
}

// One submission of the scene as a new session; returns its time, negative on failure.
double SubmitRound(farmtest::TestPeer& client, int tasks, std::atomic<int>& completed) {
    const fhnr::Uuid session = fhnr::Uuid::createUuid();
    const int before = completed.load();
    const auto start = Clock::now();
    client.Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("scene"));
    client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, session, {}, 0,
                fhnr::EncodeCounted("tesrender", QByteArray("SESSION")));
    for (int i = 1; i <= tasks; ++i) {
        const fhnr::Uuid task = fhnr::Uuid::createUuid();
        const QString frame = QStringLiteral("C:\\renders\\shot\\frame_%1.png")
                                  .arg(i, 4, 10, QLatin1Char('0'));
        client.Send(fhnr::CLIENT_CMD_CREATETASK, session, task, 0, fhnr::EncodeText(frame));
        client.Send(fhnr::CLIENT_CMD_SETTASKDATA, session, task, 0,
                    fhnr::EncodeCounted("snapshot", QByteArray("TASK")));
        client.Send(fhnr::CLIENT_CMD_EXECUTETASK, session, task, 0, fhnr::EncodeText("tesrender"));
    }
    const auto deadline = start + std::chrono::minutes(2);
    while (completed.load() - before < tasks && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (completed.load() - before < tasks) return -1;
    return Millis(Clock::now() - start);
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!hasValue) return false;
        const char* value = argv[++i];
        if (!std::strcmp(argv[i - 1], "--rounds")) options->rounds = std::atoi(value);
        else if (!std::strcmp(argv[i - 1], "--tasks")) options->tasks = std::atoi(value);
        else if (!std::strcmp(argv[i - 1], "--agents")) options->agents = std::atoi(value);
        else if (!std::strcmp(argv[i - 1], "--result-bytes")) options->resultBytes = std::atoi(value);
        else if (!std::strcmp(argv[i - 1], "--folder")) options->folder = QString::fromLocal8Bit(value);
        else return false;
    }
    return options->rounds > 0 && options->tasks > 0 && options->agents > 0 &&
           options->resultBytes >= 0;
}

qint64 FileSize(const QString& path) { return QFileInfo(path).size(); }

// What the process did so far: bytes handed to write(2) and CPU time of all its threads.
struct Work {
    long long writtenBytes = 0;
    double cpuMs = 0;
};

Work WorkSoFar() {
    Work work;
    QFile io(QStringLiteral("/proc/self/io"));
    if (io.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("wchar:")) work.writtenBytes = line.mid(6).trimmed().toLongLong();
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    work.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    return work;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: RepeatSubmitBench [--rounds N] [--tasks T] [--agents A] "
                     "[--result-bytes R] [--folder F]\n");
        return 2;
    }
    QTemporaryDir temporary(options.folder.isEmpty()
                                ? QDir::tempPath() + QStringLiteral("/RepeatSubmitBench-XXXXXX")
                                : options.folder + QStringLiteral("/RepeatSubmitBench-XXXXXX"));
    const QString work = temporary.path();
    ServerSettings::Instance()->SetRenderBinFolder(work + QStringLiteral("/bin"));
    NetServerImpl server(0, work, true, false);
    if (!server.Start()) return 1;
    server.WaitForLaunch();
    if (server.LaunchStatus() != fhnr::Launched) return 1;
    const std::uint16_t port = server.ListeningPort();

    farmtest::TestPeer client;
    if (!client.Connect(port) || !client.Handshake(QStringLiteral("bench"))) return 1;
    std::vector<BenchAgent> agents(static_cast<std::size_t>(options.agents));
    for (BenchAgent& agent : agents) {
        agent.peer = std::make_unique<farmtest::TestPeer>();
        if (!agent.peer->Connect(port) ||
            !agent.peer->RegisterAgent(QStringLiteral("bench agent"), QStringLiteral("tesrender")))
            return 1;
    }
    std::atomic<int> completed{0};
    std::atomic<bool> stop{false};
    const QByteArray result(options.resultBytes, 'r');
    std::thread agentLoop([&] { RunAgents(agents, result, completed, stop); });

    std::printf("%d rounds of %d tasks, %d agents, %d-byte results, working folder %s\n",
                options.rounds, options.tasks, options.agents, options.resultBytes,
                qPrintable(work));
    double first = 0;
    double last = 0;
    bool ok = true;
    for (int round = 1; round <= options.rounds && ok; ++round) {
        const Work before = WorkSoFar();
        const double ms = SubmitRound(client, options.tasks, completed);
        const Work after = WorkSoFar();
        ok = ms >= 0;
        if (round == 1) first = ms;
        last = ms;
        std::printf("round %2d: %8.1f ms, %8.1f ms CPU, %7.2f MB written, completed document "
                    "%8lld bytes\n",
                    round, ms, after.cpuMs - before.cpuMs,
                    (after.writtenBytes - before.writtenBytes) / 1e6,
                    static_cast<long long>(FileSize(
                        work + QLatin1Char('/') + QLatin1String(ServerQueue::kCompletedDocument))));
        std::fflush(stdout);
    }
    stop.store(true);
    agentLoop.join();
    if (!ok) {
        std::printf("a round did not finish\n");
        return 1;
    }
    std::printf("last round / first round: %.2f (goal: at most 1.20)\n", last / first);
    return 0;
}
