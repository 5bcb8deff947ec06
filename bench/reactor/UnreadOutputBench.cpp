// UnreadOutputBench: the real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another
// build) whose standard output is a pipe that nobody reads, as when its parent stopped
// reading or a terminal is held. One client sends N logged commands (default 200,000) and
// waits until the server has handled them all (ConnectionFlush), then another client sends
// SERVER_TERMINATE. Printed: whether and when the server exited and with which code (waited
// for at most 15 s with the pipe unread; after that the pipe is read and the exit timed
// again), the records the log file says it lost, the commands' records in the file and the
// file's last record.
// Goals: exit 0 within 5 s with the pipe unread, 0 records lost, "stop log" the last record.
//
// Commands: "flags" sends CLIENT_MONITOR_CLEARFLAGS with a different value each time (one
// record each, nothing else done); "sessions" sends CLIENT_CMD_CREATESESSION, each a new
// session (records and a folder each).
//
// Usage: UnreadOutputBench [N [flags|sessions]]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

constexpr int kHandledWaitMs = 600000;
// How long the stop may take with nobody reading before the bench reads the pipe.
constexpr int kUnreadExitWaitMs = 15000;
constexpr int kReadExitWaitMs = 120000;

QByteArray Commands(int count, bool sessions) {
    if (!sessions) return farmtest::LoggedCommands(count);
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += fhnr::MakePacket(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {}, 0,
                                  fhnr::EncodeText(QStringLiteral("bench %1").arg(i)))
                     .ToBytes();
    return bytes;
}

void Report(const QString& workingFolder, bool sessions) {
    const QStringList lines = farmtest::ServerLogRecords(workingFolder);
    const QRegularExpression lost(QStringLiteral(", (\\d+) log records were lost"));
    qint64 lostCount = 0;
    int commands = 0;
    const QString command = sessions ? QStringLiteral("CLIENT_CMD: Create session 'bench ")
                                     : QStringLiteral("CLIENT_MONITOR: Clear flags ");
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = lost.match(line);
        if (match.hasMatch()) lostCount += match.captured(1).toLongLong();
        if (line.contains(command)) ++commands;
    }
    std::printf(
        "    log: %d records, %lld records lost, %d command records; last record:\n      %s\n",
        int(lines.size()), lostCount, commands,
        lines.isEmpty() ? "(none)" : qPrintable(lines.last()));
}

// Reads the pipe until it ends (every writer closed it), so a server blocked on it goes on.
std::thread Drain(int fd) {
    return std::thread([fd] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    const bool sessions = argc > 2 && std::strcmp(argv[2], "sessions") == 0;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;

    ServerProcess server;
    std::printf("server %s\n  %d %s commands, standard output a pipe nobody reads\n",
                qPrintable(server.Program()), count, sessions ? "create-session" : "clear-flags");
    server.SetStandardOutput(pipeFds[1]);
    if (!server.Start()) {
        std::printf("the server did not start\n");
        return 1;
    }
    ::close(pipeFds[1]);  // the server holds the only write end now

    auto client = ConnectedClient(server.Port(), QStringLiteral("flooder"));
    const QByteArray commands = Commands(count, sessions);
    const auto sendStart = BenchClock::now();
    if (!client || !client->SendRaw(commands) || !client->Sync(kHandledWaitMs)) {
        std::printf("the commands were not handled\n");
        return 1;
    }
    std::printf("    handled in %.0f ms\n", Millis(BenchClock::now() - sendStart));
    std::fflush(stdout);

    const auto stopStart = BenchClock::now();
    if (!server.RequestStop()) std::printf("    SERVER_TERMINATE could not be sent\n");
    int exitCode = -1;
    if (server.WaitForExit(kUnreadExitWaitMs, &exitCode)) {
        std::printf("    exited with code %d after %.0f ms, the pipe unread\n", exitCode,
                    Millis(BenchClock::now() - stopStart));
    } else {
        std::printf("    not exited after %d ms with the pipe unread\n", kUnreadExitWaitMs);
        std::fflush(stdout);
        const auto readStart = BenchClock::now();
        std::thread reader = Drain(pipeFds[0]);
        const bool exited = server.WaitForExit(kReadExitWaitMs, &exitCode);
        std::printf("    %s %d after %.0f ms of reading the pipe\n",
                    exited ? "exited with code" : "still running, code", exitCode,
                    Millis(BenchClock::now() - readStart));
        if (!exited) {
            reader.detach();  // ends with the server, which the destructor kills
            return 1;
        }
        reader.join();
    }
    Report(server.WorkingFolder(), sessions);
    ::close(pipeFds[0]);
    return 0;
}
