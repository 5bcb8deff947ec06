// FullDiskBench: the real JobHubServer (see ServerProcess.h; SERVER_PROGRAM picks another
// build) on a full disk. Its working folder is a small tmpfs mounted for the run (root only);
// P logged-in clients (default 8) each create a session and send it 4 MiB
// CLIENT_CMD_SETRESOURCEDATA packets (each a new resource) one after the other without end, so the
// disk fills and every later write fails; each client reads and drops what the server answers.
// Meanwhile a fresh client's connect (connect, CLIENT_CONNECT, CLIENT_CONNECT_ACCEPTED) runs every
// 20 ms, each timed from when it was due. Printed: the connect figures, the server's CPU over the
// run, the resources sent, the log's size and whether every line of the log is whole. Goal: connect
// max < 100 ms.
//
// Usage: FullDiskBench [seconds [P [disk MiB]]]   (default 60 8 64)
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

constexpr auto kConnectEvery = std::chrono::milliseconds(20);
constexpr int kProbeWaitMs = 30000;
constexpr int kResourceBytes = 4 << 20;

// Every log line ends in CR LF and starts with a time stamp (or is a header line).
void ReportLog(const QString& workingFolder) {
    const QDir logs(workingFolder + QStringLiteral("/logs"));
    qint64 bytes = 0;
    int lines = 0;
    int torn = 0;
    const QRegularExpression stamp(
        QStringLiteral("\\d{4}/\\d\\d/\\d\\d:\\d\\d:\\d\\d:\\d\\d\\.\\d{3}, "));
    for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")})) {
        QFile file(logs.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = file.readAll();
        bytes += text.size();
        if (!text.isEmpty() && !text.endsWith("\r\n")) ++torn;
        const QList<QByteArray> all = text.split('\n');
        for (int i = 7; i + 1 < all.size(); ++i) {
            ++lines;
            // One time stamp, at the start, and one CR, at the end.
            const QString line = QString::fromUtf8(all[i]);
            if (!line.endsWith(QLatin1Char('\r')) || line.count(QLatin1Char('\r')) != 1 ||
                line.indexOf(stamp) != 0 || line.lastIndexOf(stamp) != 0)
                ++torn;
        }
    }
    std::printf("    log %.2f MiB, %d lines, %d torn\n", bytes / 1048576.0, lines, torn);
    // The records written most often, numbers and ids blanked.
    QMap<QString, int> kinds;
    for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")})) {
        QFile file(logs.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QStringList all = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        for (const QString& line : all.mid(7)) {
            QString kind = line.section(QStringLiteral(", "), 1, 1) + QStringLiteral(" ") +
                           line.section(QStringLiteral(", "), 5);
            kind.replace(QRegularExpression(QStringLiteral("[0-9a-f]{8}-[0-9a-f-]{27}")),
                         QStringLiteral("<id>"));
            kind.replace(QRegularExpression(QStringLiteral("\\d+")), QStringLiteral("N"));
            ++kinds[kind.left(120)];
        }
    }
    std::vector<std::pair<int, QString>> common;
    for (auto it = kinds.begin(); it != kinds.end(); ++it)
        common.emplace_back(it.value(), it.key());
    std::sort(common.rbegin(), common.rend());
    for (std::size_t i = 0; i < common.size() && i < 6; ++i)
        std::printf("      %6d  %s\n", common[i].first, qPrintable(common[i].second));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int pumps = argc > 2 ? std::atoi(argv[2]) : 8;
    const int diskMiB = argc > 3 ? std::atoi(argv[3]) : 64;
    if (::geteuid() != 0) {
        std::printf("needs root to mount a tmpfs\n");
        return 1;
    }
    QTemporaryDir root;
    const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
    const QString work = env.value(QStringLiteral("JOBHUB_WORKDIR"));
    QDir().mkpath(work);
    // A tmpfs root is 1777 unless told otherwise; the server refuses such a folder.
    const QByteArray options = "size=" + QByteArray::number(diskMiB) + "m,mode=0700";
    if (::mount("tmpfs", QFile::encodeName(work).constData(), "tmpfs", 0, options.constData()) !=
        0) {
        std::printf("could not mount a tmpfs on %s\n", qPrintable(work));
        return 1;
    }
    int result = 0;
    {
        ServerProcess server;
        if (!server.Start(env)) {
            std::printf("the server %s did not start\n", qPrintable(server.Program()));
            ::umount2(QFile::encodeName(work).constData(), MNT_DETACH);
            return 1;
        }
        const std::uint16_t port = server.Port();
        std::printf("server %s, working folder on a %d MiB tmpfs, %d clients, %d s\n",
                    qPrintable(server.Program()), diskMiB, pumps, seconds);
        std::fflush(stdout);

        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::vector<std::unique_ptr<TestPeer>> clients;
        for (int i = 0; i < pumps; ++i) {
            auto client = ConnectedClient(port, QStringLiteral("pump %1").arg(i));
            if (client) clients.push_back(std::move(client));
        }
        // Each client stores resources of its own session under names never used before, so
        // every one is a new file and the disk fills.
        const QByteArray data(kResourceBytes, 'r');
        std::vector<std::thread> threads;
        for (auto& client : clients) {
            TestPeer* peer = client.get();
            const fhnr::Uuid session = fhnr::Uuid::createUuid();
            peer->Send(fhnr::CLIENT_CMD_CREATESESSION, session, {}, 0, fhnr::EncodeText("pump"));
            threads.emplace_back([&, peer, session] {
                for (int n = 0; !stop; ++n) {
                    const QByteArray resource =
                        fhnr::MakePacket(
                            fhnr::CLIENT_CMD_SETRESOURCEDATA, session, {}, 0,
                            fhnr::EncodeCounted(QStringLiteral("r%1.bin").arg(n), data))
                            .ToBytes();
                    if (!peer->SendRaw(resource)) break;
                    ++sent;
                }
            });
            threads.emplace_back([&, peer] {
                char buffer[65536];
                while (::recv(peer->Descriptor(), buffer, sizeof buffer, 0) > 0) {
                }
            });
        }
        const double cpuBefore = ProcessCpuSeconds(server.Pid());
        const auto start = BenchClock::now();
        std::vector<double> connects;
        int failed = 0;
        auto due = start;
        while (BenchClock::now() - start < std::chrono::seconds(seconds)) {
            if (due > BenchClock::now()) std::this_thread::sleep_until(due);
            TestPeer peer;
            if (!(peer.Connect(port, kProbeWaitMs) && peer.Handshake(QStringLiteral("probe"))))
                ++failed;
            connects.push_back(Millis(BenchClock::now() - due));
            due += kConnectEvery;
        }
        const double wall = Millis(BenchClock::now() - start) / 1000.0;
        const double cpu = ProcessCpuSeconds(server.Pid()) - cpuBefore;
        stop = true;
        // Ends a send the server does not take and the reads.
        for (auto& client : clients) ::shutdown(client->Descriptor(), SHUT_RDWR);
        for (auto& thread : threads) thread.join();
        clients.clear();
        std::printf("    %ld resources of 4 MiB sent; server CPU %.1f s in %.1f s (%.0f %%)\n",
                    sent.load(), cpu, wall, 100.0 * cpu / wall);
        std::printf(
            "    connect  %5zu probes  median %8.2f ms  p99 %9.2f ms  max %9.2f ms  failed %d\n",
            connects.size(), farmtest::Percentile(connects, 0.5),
            farmtest::Percentile(connects, 0.99), farmtest::Percentile(connects, 1.0), failed);
        const bool stopped = server.Stop();
        std::printf("    server stopped %s\n", stopped ? "with exit code 0" : "badly");
        ReportLog(work);
        result = stopped ? 0 : 1;
    }
    ::umount2(QFile::encodeName(work).constData(), MNT_DETACH);
    return result;
}
