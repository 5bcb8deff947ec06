// SettingsLockBench: an unrelated client's store command while the server's settings saves
// wait for a lock that another program of the same user holds for ever.
//
// The real JobHubServer (see ../reactor/ServerProcess.h; SERVER_PROGRAM picks another build).
// The bench holds every lock the settings document has had: its lock file
// ("Server_Settings.fhx.lock", mode 0600) and the working folder itself, so builds before and
// after the change meet the same holder. Cases:
//   0. idle: the client alone: CLIENT_CMD_CREATESESSION + "ConnectionFlush" round trips;
//   1. one administrator sends S "SetRenderBinPath " commands in a row and a flush;
//   2. S administrators send one "SetRenderBinPath " and a flush each, all at once.
// During 1 and 2 the client makes round trips until every administrator's flush is answered,
// and for at least 5 s (more than two waits of a save for the lock); the server log's count of
// saves made without the lock is printed after each case.
// Then the lock is let go, one more command sets a last path, and the bench waits for the
// document to hold it.
// Goal: the client's longest round trip during 1 and 2 under 100 ms.
//
// Usage: SettingsLockBench [S]   (default 32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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

constexpr int kLongWaitMs = 600000;
constexpr double kGoalMs = 100;
constexpr auto kMinimumCase = std::chrono::seconds(5);

// Holds the settings document's locks, as a program of the server's own user would.
class LockHolder {
public:
    explicit LockHolder(const QString& folder) {
        m_folder =
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_file = ::open(
            QFile::encodeName(folder + QStringLiteral("/Server_Settings.fhx.lock")).constData(),
            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        m_held = m_folder >= 0 && m_file >= 0 && ::flock(m_folder, LOCK_EX | LOCK_NB) == 0 &&
                 ::flock(m_file, LOCK_EX | LOCK_NB) == 0;
    }
    ~LockHolder() {
        if (m_folder >= 0) ::close(m_folder);
        if (m_file >= 0) ::close(m_file);
    }
    bool Held() const { return m_held; }

private:
    int m_folder = -1;
    int m_file = -1;
    bool m_held = false;
};

// One CLIENT_CMD_CREATESESSION + flush round trip in milliseconds; negative when it failed.
double StoreRoundTrip(TestPeer& peer) {
    const auto start = BenchClock::now();
    if (!peer.Send(fhnr::CLIENT_CMD_CREATESESSION, fhnr::Uuid::createUuid(), {}, 0,
                   fhnr::EncodeText(QStringLiteral("settings lock"))) ||
        !peer.SendCommand(QStringLiteral("ConnectionFlush")) ||
        !peer.WaitFor(fhnr::INFO_CONNECTION_FLUSH, nullptr, kLongWaitMs))
        return -1;
    return Millis(BenchClock::now() - start);
}

void Report(const char* what, const std::vector<double>& ms, int failed) {
    const auto slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v > kGoalMs; });
    std::printf(
        "  %-34s %6zu round trips  median %7.2f ms  p99 %8.2f ms  max %8.2f ms  over %.0f ms: "
        "%ld%s\n",
        what, ms.size(), farmtest::Percentile(ms, 0.5), farmtest::Percentile(ms, 0.99),
        farmtest::Percentile(ms, 1.0), kGoalMs, static_cast<long>(slow),
        failed ? "  (some failed)" : "");
    std::fflush(stdout);
}

// Round trips of the client until done is set.
std::vector<double> RoundTripsUntil(TestPeer& client, const std::atomic<bool>& done, int* failed) {
    std::vector<double> samples;
    while (!done) {
        const double ms = StoreRoundTrip(client);
        if (ms < 0) {
            ++(*failed);
            break;
        }
        samples.push_back(ms);
        client.ClearKept();
    }
    return samples;
}

// How many settings saves the server log says went on without the lock.
int SavesWithoutLock(const QString& folder) {
    int count = 0;
    const QDir logs(folder + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")})) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            count += int(file.readAll().count("Server settings saved without the"));
    }
    return count;
}

QString BinPath(const QString& root, int admin, int command) {
    return root + QStringLiteral("/bin-%1-%2").arg(admin).arg(command);
}

// Case 1 (admins == 1, commands == saves) or case 2 (admins == saves, one command each).
void SavesCase(std::uint16_t port, TestPeer& client, const QString& root, int admins, int commands,
               const char* what) {
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < admins; ++i) {
        peers.push_back(ConnectedClient(port, QStringLiteral("admin%1").arg(i)));
        if (!peers.back()) {
            std::printf("  an administrator could not connect\n");
            return;
        }
    }
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<double> answerMs(std::size_t(admins), -1);
    const auto start = BenchClock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < admins; ++i) {
        senders.emplace_back([&, i] {
            TestPeer& admin = *peers[std::size_t(i)];
            for (int c = 0; c < commands; ++c)
                admin.SendCommand(QStringLiteral("SetRenderBinPath ") + BinPath(root, i, c));
            if (admin.Sync(kLongWaitMs))
                answerMs[std::size_t(i)] = Millis(BenchClock::now() - start);
            ++answered;
        });
    }
    std::thread timer([&] {
        while (answered < admins || BenchClock::now() - start < kMinimumCase)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = true;
    });
    int failed = 0;
    const std::vector<double> samples = RoundTripsUntil(client, done, &failed);
    for (std::thread& sender : senders) sender.join();
    timer.join();
    Report(what, samples, failed);
    std::printf(
        "  %-34s last administrator's flush answered after %.1f ms; %d saves without "
        "the lock so far\n",
        "", *std::max_element(answerMs.begin(), answerMs.end()), SavesWithoutLock(root));
}

bool DocumentHolds(const QString& folder, const QString& path) {
    QFile file(folder + QStringLiteral("/Server_Settings.fhx"));
    return file.open(QIODevice::ReadOnly) &&
           file.readAll().contains(QStringLiteral("value=\"%1\"").arg(path).toUtf8());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int saves = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
    ServerProcess server;
    if (!server.Start()) {
        std::printf("the server %s did not start\n", qPrintable(server.Program()));
        return 1;
    }
    std::printf("server %s, %d saves\n", qPrintable(server.Program()), saves);
    const QString folder = server.WorkingFolder();
    auto client = ConnectedClient(server.Port(), QStringLiteral("client"));
    if (!client) return 1;

    {
        std::atomic<bool> done{false};
        std::thread timer([&done] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            done = true;
        });
        int failed = 0;
        const std::vector<double> idle = RoundTripsUntil(*client, done, &failed);
        timer.join();
        Report("idle", idle, failed);
    }

    {
        LockHolder holder(folder);
        if (!holder.Held()) {
            std::printf("  the bench could not take the settings locks\n");
            return 1;
        }
        SavesCase(server.Port(), *client, folder, 1, saves, "one administrator, in a row");
        SavesCase(server.Port(), *client, folder, saves, 1, "administrators at once");
    }
    const auto released = BenchClock::now();
    const QString last = folder + QStringLiteral("/bin-last");
    auto admin = ConnectedClient(server.Port(), QStringLiteral("last admin"));
    if (!admin || !admin->SendCommand(QStringLiteral("SetRenderBinPath ") + last)) return 1;
    const bool settled =
        farmtest::WaitUntil([&] { return DocumentHolds(folder, last); }, 60000, 10);
    std::printf("  lock let go: the document %s after %.0f ms\n",
                settled ? "holds the last path" : "still lacks the last path",
                Millis(BenchClock::now() - released));
    return server.Stop() ? 0 : 1;
}
