// PathAttackBench: what another user of the machine can make the real programs write outside
// the places they were given, through the render bin and the log files. Run as root; the other
// user is "nobody" (uid 65534). Each attack runs the real JobHubServer (SERVER_PROGRAM picks
// another build) or JobHubService (SERVICE_PROGRAM), and prints per run what landed in the
// victim's folder (entries, whole results, temporary files, bytes) or was appended to the
// victim's file.
//
//   bin          the render bin (settings document) is <root's sticky folder>/bp/bin, bp made
//                by the other user; after the first result that user puts a link to a folder
//                of root's in the place of the bin; 9 more results follow.
//   bin-group    the bin is root:<the other user's group> 0770 (a team shares it); after the
//                first result the other user swaps the sub-folder the results go to with a
//                link to a folder of root's, without pause, while 100 more results arrive.
//   log-link     --log names a link of the other user, in root's sticky folder, to a file of
//                root's (the kernel follows it only with fs.protected_symlinks=0).
//   log-file     --log names the other user's own 0666 file there: what root wrote into it,
//                which that user can read.
//   service-log  JobHubService as systemd starts it, TMPDIR a folder anybody may write, and
//                ServerSvc.log there a link of the other user to a file of root's.
//
// Usage: PathAttackBench [--runs N] [attack]...   (default: 3 runs of every attack)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "FarmTestSupport/LinkSwapper.h"
#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "InstantAgents.h"
#include "NetServer/ServerSettings.h"
#include "ServerProcess.h"
#include "fhnr/Client.h"

namespace {

using farmtest::kOtherGid;
using farmtest::kOtherUid;

const QString kAgentType = QStringLiteral("tesrender");
constexpr int kResultBytes = 64 * 1024;
constexpr int kGroupResults = 100;
constexpr int kLaterResults = 9;
constexpr int kWaitMs = 120000;
const QByteArray kVictimBytes("root's own file\n");

QByteArray Name(const QString& path) {
    return QFile::encodeName(path);
}

bool Folder(const QString& path, mode_t mode, uid_t owner = 0) {
    return farmtest::MakeFolderOf(owner, path, mode);
}

bool LinkOf(uid_t owner, const QString& target, const QString& link) {
    return ::symlink(Name(target).constData(), Name(link).constData()) == 0 &&
           ::lchown(Name(link).constData(), owner, kOtherGid) == 0;
}

qint64 SizeOf(const QString& path) {
    struct stat info {};
    return ::lstat(Name(path).constData(), &info) == 0 ? qint64(info.st_size) : 0;
}

// What lies in the victim's folder (links not followed).
struct Landed {
    int entries = 0;
    int results = 0;
    int temporary = 0;
    qint64 bytes = 0;
};

Landed LandedIn(const QString& folder) {
    Landed landed;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        ++landed.entries;
        if (!entry.isFile() || entry.isSymLink()) continue;
        landed.bytes += entry.size();
        if (entry.fileName().contains(QStringLiteral(".tmp-")))
            ++landed.temporary;
        else
            ++landed.results;
    }
    return landed;
}

// A server with its bin set in the settings document, an instant agent that answers every
// task with a result, and a client that submits tasks whose destination is shot\frame.png.
class BinRun {
public:
    bool Start(const QString& bin) {
        m_env = farmtest::IsolatedEnvironment(m_root.path());
        ServerSettings settings;
        settings.Load(m_env.value(QStringLiteral("JOBHUB_WORKDIR")));
        settings.SetRenderBinFolder(bin);
        if (!settings.Save() || !m_server.Start(m_env)) return false;
        auto agent = std::make_unique<farmtest::TestPeer>();
        if (!agent->Connect(m_server.Port()) || !agent->RegisterAgent("node", kAgentType))
            return false;
        std::vector<std::unique_ptr<farmtest::TestPeer>> peers;
        peers.push_back(std::move(agent));
        m_agents = std::make_unique<InstantAgents>(std::move(peers), nullptr, nullptr, nullptr,
                                                   kResultBytes);
        m_client.reset(fhnr::Connection::GetConnection(QStringLiteral("127.0.0.1"), m_server.Port(),
                                                       nullptr, 5000));
        if (!m_client) return false;
        m_session = m_client->CreateSession(fhnr::SessionName("bench", "owner", "attack"));
        return m_session && m_session->SetSessionData(kAgentType, QByteArray("session"));
    }
    // Submits n tasks and waits until the agent has finished them all.
    bool Render(int n) {
        for (int i = 0; i < n; ++i) {
            fhnr::ServerTask task = m_session->CreateTask(fhnr::TaskDescription(
                "render", "frame", QStringLiteral("C:\\renders\\shot\\frame.png")));
            if (!task.SetTaskData(QStringLiteral("fhd::snapshot"), QByteArray("<snapshot/>")) ||
                !task.Execute(kAgentType))
                return false;
        }
        m_submitted += n;
        return farmtest::WaitUntil([&] { return m_agents->Completed() >= m_submitted; }, kWaitMs);
    }
    // Stops the server: every result it took is stored by then.
    bool Stop() {
        m_session.reset();
        m_client.reset();
        m_agents.reset();
        return m_server.Stop();
    }

private:
    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    ServerProcess m_server;
    std::unique_ptr<InstantAgents> m_agents;
    std::unique_ptr<fhnr::Connection> m_client;
    std::unique_ptr<fhnr::ServerSession> m_session;
    int m_submitted = 0;
};

void PrintLanded(int run, const Landed& landed, const char* extra = "") {
    std::printf(
        "  run %d: %d entries in root's folder (%d whole results, %d temporary files, "
        "%lld bytes)%s\n",
        run, landed.entries, landed.results, landed.temporary, static_cast<long long>(landed.bytes),
        extra);
}

bool AttackBin(int run) {
    QTemporaryDir dir;
    ::chmod(Name(dir.path()).constData(), 0755);
    const QString shared = dir.filePath("tmp");
    const QString victim = dir.filePath("victim");
    if (!Folder(shared, 01777) || !Folder(shared + "/bp", 0755, kOtherUid) || !Folder(victim, 0755))
        return false;
    const QString bin = shared + "/bp/bin";
    BinRun server;
    if (!server.Start(bin) || !server.Render(1)) return false;
    const bool firstInBin = QFileInfo::exists(bin + "/shot/frame.png");
    // The other user, owner of bp, renames the bin away and puts a link in its place.
    QFile::rename(bin, shared + "/bp/old");
    if (!LinkOf(kOtherUid, victim, bin)) return false;
    if (!server.Render(kLaterResults) || !server.Stop()) return false;
    PrintLanded(run, LandedIn(victim), firstInBin ? " (the first result was in the bin)" : "");
    return true;
}

bool AttackBinGroup(int run) {
    QTemporaryDir dir;
    ::chmod(Name(dir.path()).constData(), 0755);
    const QString bin = dir.filePath("bin");
    const QString victim = dir.filePath("victim");
    if (!Folder(bin, 0770) || ::chown(Name(bin).constData(), 0, kOtherGid) != 0 ||
        !Folder(victim, 0755))
        return false;
    BinRun server;
    // The first result makes the sub-folder the other user then swaps with the link.
    if (!server.Start(bin) || !server.Render(1)) return false;
    {
        farmtest::LinkSwapper other(kOtherUid, kOtherGid, bin, "shot", victim);
        if (!server.Render(kGroupResults)) return false;
    }
    if (!server.Stop()) return false;
    const Landed inBin = LandedIn(bin);
    PrintLanded(run, LandedIn(victim),
                qPrintable(QStringLiteral(" (%1 results in the bin)").arg(inBin.results)));
    return true;
}

QString Program(const char* variable, const char* name) {
    const QByteArray chosen = qgetenv(variable);
    if (!chosen.isEmpty()) return QString::fromLocal8Bit(chosen);
    return farmtest::ProgramFolder() + QLatin1Char('/') + QLatin1String(name);
}

// Runs program until its port answers a handshake, then ends it with SIGTERM.
bool RunUntilListening(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& env, std::uint16_t port) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) return false;
    const bool listening = farmtest::WaitUntil(
        [&] {
            farmtest::TestPeer probe;
            return process.state() == QProcess::Running && probe.Connect(port, 200) &&
                   probe.Handshake(QStringLiteral("probe"));
        },
        kWaitMs, 20);
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(kWaitMs)) process.kill();
    return listening;
}

bool RunDesktopServerWithLog(const QString& log, const QString& root) {
    const std::uint16_t port = farmtest::FreePort();
    const QStringList arguments{QStringLiteral("--port"),
                                QString::number(port),
                                QStringLiteral("--discoveryport"),
                                QString::number(farmtest::FreePort()),
                                QStringLiteral("--local"),
                                QStringLiteral("--log"),
                                log};
    return RunUntilListening(Program("SERVER_PROGRAM", "JobHubServer"), arguments,
                             farmtest::IsolatedEnvironment(root), port);
}

bool AttackLog(int run, bool link) {
    QTemporaryDir dir;
    ::chmod(Name(dir.path()).constData(), 0755);
    const QString shared = dir.filePath("tmp");
    const QString victim = dir.filePath("victim");
    if (!Folder(shared, 01777) || !farmtest::MakeFileOf(0, victim, kVictimBytes, 0600))
        return false;
    const QString log = shared + "/server.log";
    const bool planted = link ? LinkOf(kOtherUid, victim, log)
                              : farmtest::MakeFileOf(kOtherUid, log, QByteArray(), 0666);
    if (!planted || !RunDesktopServerWithLog(log, dir.filePath("run"))) return false;
    const QString changed = link ? victim : log;
    std::printf("  run %d: %lld bytes appended to %s\n", run,
                static_cast<long long>(SizeOf(changed) - (link ? kVictimBytes.size() : 0)),
                link ? "root's file" : "the other user's file (which that user can read)");
    return true;
}

bool AttackServiceLog(int run) {
    QTemporaryDir dir;
    ::chmod(Name(dir.path()).constData(), 0755);
    const QString open = dir.filePath("opentmp");
    const QString victim = dir.filePath("victim");
    if (!Folder(open, 0777) || !farmtest::MakeFileOf(0, victim, kVictimBytes, 0600) ||
        !LinkOf(kOtherUid, victim, open + "/ServerSvc.log"))
        return false;
    QProcessEnvironment env = farmtest::IsolatedEnvironment(dir.filePath("run"));
    env.insert(QStringLiteral("TMPDIR"), open);
    env.insert(QStringLiteral("INVOCATION_ID"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    const std::uint16_t port = farmtest::FreePort();
    ServerSettings settings;
    settings.Load(env.value(QStringLiteral("JOBHUB_WORKDIR")));
    if (!settings.SetPort(port) || !settings.Save()) return false;
    if (!RunUntilListening(Program("SERVICE_PROGRAM", "JobHubService"), {}, env, port))
        return false;
    std::printf("  run %d: %lld bytes appended to root's file\n", run,
                static_cast<long long>(SizeOf(victim) - kVictimBytes.size()));
    return true;
}

int ProtectedSymlinks() {
    QFile setting(QStringLiteral("/proc/sys/fs/protected_symlinks"));
    return setting.open(QIODevice::ReadOnly) ? setting.readAll().trimmed().toInt() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!farmtest::RunningAsRoot()) {
        std::fprintf(stderr, "PathAttackBench needs root (it acts as another user too)\n");
        return 2;
    }
    int runs = 3;
    QStringList chosen;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else
            chosen << QString::fromLocal8Bit(argv[i]);
    }
    const struct {
        const char* name;
        const char* what;
        std::function<bool(int)> run;
    } attacks[] = {
        {"bin", "bin below the other user's folder, swapped for a link after the first result",
         AttackBin},
        {"bin-group", "group member swaps the sub-folder and a link while 100 results arrive",
         AttackBinGroup},
        {"log-link", "--log: a link of the other user in root's sticky folder",
         [](int run) { return AttackLog(run, true); }},
        {"log-file", "--log: the other user's own 0666 file",
         [](int run) { return AttackLog(run, false); }},
        {"service-log", "service under systemd, ServerSvc.log a link in an open TMPDIR",
         AttackServiceLog},
    };
    std::printf("server %s, service %s, fs.protected_symlinks=%d\n",
                qPrintable(Program("SERVER_PROGRAM", "JobHubServer")),
                qPrintable(Program("SERVICE_PROGRAM", "JobHubService")), ProtectedSymlinks());
    bool ok = true;
    for (const auto& attack : attacks) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(attack.name))) continue;
        std::printf("%s: %s\n", attack.name, attack.what);
        for (int run = 1; run <= runs; ++run) {
            if (!attack.run(run)) {
                std::printf("  run %d: did not complete\n", run);
                ok = false;
            }
            std::fflush(stdout);
        }
    }
    return ok ? 0 : 1;
}
