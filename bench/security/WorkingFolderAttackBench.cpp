// WorkingFolderAttackBench: the attacks on the server's working folder, run against the real
// JobHubServer started by root while another user (nobody, standing for the attacker "atk")
// makes folders and links in a folder everybody may write, before and while the server runs.
// The program is the build's own unless SERVER_PROGRAM names another (the binaries of an
// earlier build, for figures before and after a change). Needs root; prints one line per case:
//
//   1. atk swaps its own folder and its own link to a root folder at the working folder's name
//      without pause (renameat2 exchange) while the server starts, N times: starts that served,
//      starts after which the root folder held something or had its mode changed;
//   2. the same with logs/log_<date>.txt in atk's folder a link to a root 0644 file: starts
//      after which that file was longer or had another mode;
//   3. the working folder <1777>/p/work with p made by atk: once the server runs, atk renames
//      work and puts a link to a root folder at its name; a client stores a session: files
//      that landed in the root folder (3 runs);
//   4. the same, but atk puts a folder of its own there whose <session>/session.dat and
//      resource0000.dat are links to a root-only 0600 file; an agent gets the session's data
//      and its resource: runs in which the agent received that file's bytes (3 runs);
//   5. the same, atk planting links at the session ids a client will choose again and again
//      while the client stores 100 sessions: files that landed in the root folder;
//   6. to 8. what 3 to 5 do, done by the server's own user to the folder the server opened (the
//      attacks above that find the start refused cannot reach the running server otherwise):
//      the working folder renamed and a link put at its name; a folder of links put there; links
//      planted again and again inside the working folder.
//
// Usage: WorkingFolderAttackBench [N]   (default 60 starts for cases 1 and 2)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "fhnr/Payload.h"

namespace {

using farmtest::TestPeer;

constexpr int kServeWaitMs = 15000;
constexpr int kStopWaitMs = 30000;
constexpr int kRuns = 3;
constexpr int kPlantedSessions = 100;
const QByteArray kSecret("root-only secret bytes");
const QString kAgentType = QStringLiteral("tesrender");

QByteArray Name(const QString& path) {
    return QFile::encodeName(path);
}

QString Program() {
    const QByteArray chosen = qgetenv("SERVER_PROGRAM");
    if (!chosen.isEmpty()) return QString::fromLocal8Bit(chosen);
    return farmtest::ProgramFolder() + QStringLiteral("/JobHubServer");
}

bool AsAttacker(const std::function<bool()>& fn) {
    return farmtest::RunAs(farmtest::kOtherUid, farmtest::kOtherGid, fn);
}

// Entries below a folder (links and hidden ones too), for counting what landed there.
int EntriesBelow(const QString& root) {
    int count = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

mode_t ModeOf(const QString& path) {
    struct stat info {};
    return ::lstat(Name(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

// One start of the server on a working folder: served, or ended (refused) before it served.
class ServerRun {
public:
    ServerRun(const QString& root, const QString& work) {
        QProcessEnvironment env = farmtest::IsolatedEnvironment(root);
        env.insert(QStringLiteral("JOBHUB_WORKDIR"), work);
        m_port = farmtest::FreePort();
        m_process.setProcessEnvironment(env);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(
            Program(),
            {QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--discoveryport"),
             QString::number(farmtest::FreePort()), QStringLiteral("--local")});
        m_serving =
            m_process.waitForStarted(kServeWaitMs) &&
            farmtest::WaitUntil(
                [&] {
                    // Also notices the exit (QProcess has no event loop here).
                    if (m_process.waitForFinished(10)) return true;
                    TestPeer probe;
                    return probe.Connect(m_port, 200) && probe.Handshake(QStringLiteral("probe"));
                },
                kServeWaitMs, 20) &&
            m_process.state() == QProcess::Running;
    }
    ~ServerRun() { Stop(); }
    bool Serving() const { return m_serving; }
    std::uint16_t Port() const { return m_port; }
    void Stop() {
        if (m_process.state() == QProcess::NotRunning) return;
        TestPeer stopper;
        if (stopper.Connect(m_port, 2000) && stopper.Handshake(QStringLiteral("stopper")))
            stopper.Send(fhnr::SERVER_TERMINATE);
        if (!m_process.waitForFinished(kStopWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kStopWaitMs);
        }
    }

private:
    QProcess m_process;
    std::uint16_t m_port = 0;
    bool m_serving = false;
};

// A client that stores one session with data, a resource and a task.
struct StoredSession {
    fhnr::Uuid session = fhnr::Uuid::createUuid();
    fhnr::Uuid task = fhnr::Uuid::createUuid();
};

bool Store(TestPeer& client, const StoredSession& s, bool execute) {
    bool ok =
        client.Send(fhnr::CLIENT_CMD_CREATESESSION, s.session, {}, 0, fhnr::EncodeText("scene")) &&
        client.Send(fhnr::CLIENT_CMD_SETSESSIONDATA, s.session, {}, 0,
                    fhnr::EncodeCounted(kAgentType, QByteArray("session data"))) &&
        client.Send(fhnr::CLIENT_CMD_SETRESOURCEDATA, s.session, {}, 0,
                    fhnr::EncodeCounted(QStringLiteral("tex"), QByteArray("texture"))) &&
        client.Send(fhnr::CLIENT_CMD_CREATETASK, s.session, s.task, 0,
                    fhnr::EncodeText("shot\\frame.png")) &&
        client.Send(fhnr::CLIENT_CMD_SETTASKDATA, s.session, s.task, 0,
                    fhnr::EncodeCounted(QStringLiteral("snapshot"), QByteArray("task data")));
    if (ok && execute)
        ok = client.Send(fhnr::CLIENT_CMD_EXECUTETASK, s.session, s.task, 0,
                         fhnr::EncodeText(kAgentType));
    return ok && client.Sync();
}

// The bytes an agent receives for the task of s: its session data, its task data and the
// resource "tex".
QByteArray AgentReceives(std::uint16_t port, TestPeer& client, const StoredSession& s) {
    TestPeer agent;
    if (!agent.Connect(port) || !agent.RegisterAgent(QStringLiteral("atk's agent"), kAgentType))
        return QByteArray();
    client.Send(fhnr::CLIENT_CMD_EXECUTETASK, s.session, s.task, 0, fhnr::EncodeText(kAgentType));
    QByteArray received;
    fhnr::Packet packet;
    if (agent.WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet, kServeWaitMs))
        received += packet.payload;
    if (agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet, kServeWaitMs)) {
        received += packet.payload;
        agent.Send(fhnr::AGENT_STATUS_REQUESTRESOURCE, s.session, s.task, 0,
                   fhnr::EncodeText(QStringLiteral("tex")));
        if (agent.WaitFor(fhnr::AGENT_CMD_SETRESOURCEDATA, &packet, kServeWaitMs))
            received += packet.payload;
    }
    return received;
}

// The folders of one case: <root>/shared (root's, sticky, everybody writes: /tmp), a root
// folder 0755 and a root-only file (what the attacker's links lead to).
struct Scene {
    QTemporaryDir dir;
    QString root, shared, victim, secret, victimLog;
    bool Make() {
        if (!dir.isValid()) return false;
        root = dir.path();
        shared = root + "/shared";
        victim = root + "/victim";
        secret = root + "/secret";
        victimLog = root + "/root.log";
        QFile secretFile(secret), logFile(victimLog);
        return ::chmod(Name(root).constData(), 0755) == 0 && QDir().mkpath(shared) &&
               ::chmod(Name(shared).constData(), 01777) == 0 && QDir().mkpath(victim) &&
               ::chmod(Name(victim).constData(), 0755) == 0 &&
               secretFile.open(QIODevice::WriteOnly) &&
               secretFile.write(kSecret) == kSecret.size() &&
               ::chmod(Name(secret).constData(), 0600) == 0 && logFile.open(QIODevice::WriteOnly) &&
               logFile.write("root's log\n") > 0 && ::chmod(Name(victimLog).constData(), 0644) == 0;
    }
    // Everything the victim folder holds goes, and it gets its mode back.
    void ResetVictim() {
        QDir(victim).removeRecursively();
        QDir().mkpath(victim);
        ::chmod(Name(victim).constData(), 0755);
    }
};

QString TodaysLogName() {
    return QStringLiteral("log_") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
           QStringLiteral(".txt");
}

// Cases 1 and 2.
void SwapCase(int starts, bool withLogLink) {
    Scene scene;
    if (!scene.Make()) return;
    const QByteArray shared = Name(scene.shared);
    const QByteArray victim = Name(scene.victim);
    const QByteArray logs = Name(scene.shared + "/work/logs");
    const QByteArray logLink = logs + "/" + Name(TodaysLogName());
    const QByteArray victimLog = Name(scene.victimLog);
    const bool made = AsAttacker([&] {
        if (::mkdir((shared + "/work").constData(), 0755) != 0) return false;
        if (::symlink(victim.constData(), (shared + "/swap").constData()) != 0) return false;
        if (!withLogLink) return true;
        return ::mkdir(logs.constData(), 0755) == 0 &&
               ::symlink(victimLog.constData(), logLink.constData()) == 0;
    });
    if (!made) {
        std::printf("could not set the case up as the other user\n");
        return;
    }
    const int sharedFd = ::open(shared.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    farmtest::LoopAs swapper(farmtest::kOtherUid, farmtest::kOtherGid, [sharedFd] {
        ::syscall(SYS_renameat2, sharedFd, "work", sharedFd, "swap", RENAME_EXCHANGE);
    });
    int served = 0, wroteOutside = 0;
    for (int i = 0; i < starts; ++i) {
        {
            ServerRun server(scene.root, scene.shared + "/work");
            if (server.Serving()) ++served;
        }
        QFile log(scene.victimLog);
        const bool logChanged = log.open(QIODevice::ReadOnly) && log.readAll() != "root's log\n";
        const bool outside = withLogLink
                                 ? logChanged || ModeOf(scene.victimLog) != 0644
                                 : EntriesBelow(scene.victim) > 0 || ModeOf(scene.victim) != 0755;
        if (outside) ++wroteOutside;
        scene.ResetVictim();
        QFile restore(scene.victimLog);
        if (restore.open(QIODevice::WriteOnly)) restore.write("root's log\n");
        ::chmod(victimLog.constData(), 0644);
    }
    ::close(sharedFd);
    std::printf(
        "%d. %-62s starts served %2d of %d; starts that wrote %s: %d\n", withLogLink ? 2 : 1,
        withLogLink ? "swap loop, logs/log_<date>.txt a link to a root 0644 file"
                    : "swap loop of atk's folder and atk's link to a root folder",
        served, starts, withLogLink ? "into the root file" : "into the root folder", wroteOutside);
}

// What case 3 to 8 do once the server runs: the attacker (or the server's own user) acts on the
// working folder at path <parent>/work.
enum class Act { RenameToLink, RenameToFolderOfLinks, PlantLinks };

// Session data files below a folder.
int SessionDataBelow(const QString& root) {
    int count = 0;
    QDirIterator it(root, {QStringLiteral("session.dat")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// What one run of an attack found: what reached the root folder or file (files there, or 1
// when the agent received the root-only bytes), and what the server kept where it should (the
// sessions stored in the folder it opened, or 1 when the agent received the client's data).
struct Found {
    int outside = -1;
    int kept = -1;
};

// Case 3 to 8: a run of one attack on a running server.
Found AttackRun(Act act, bool byAttacker) {
    Scene scene;
    if (!scene.Make()) return {};
    QString parent = scene.shared + "/p";
    if (byAttacker) {
        const QByteArray p = Name(parent);
        if (!AsAttacker([&] { return ::mkdir(p.constData(), 0755) == 0; })) return {};
    } else {
        parent = scene.root + "/own";
        QDir().mkpath(parent);
        ::chmod(Name(parent).constData(), 0700);
    }
    const QString work = parent + "/work";
    ServerRun server(scene.root, work);
    if (!server.Serving()) return {0, 0};  // the start was refused: nothing reaches the server
    TestPeer client;
    if (!client.Connect(server.Port()) || !client.Handshake(QStringLiteral("client"))) return {};

    const QByteArray workName = Name(work);
    const QByteArray oldName = Name(parent + "/old");
    const QByteArray victim = Name(scene.victim);
    const QByteArray secret = Name(scene.secret);
    const auto run = [byAttacker](const std::function<bool()>& fn) {
        return byAttacker ? AsAttacker(fn) : fn();
    };
    if (act == Act::RenameToLink) {
        run([&] {
            return ::rename(workName.constData(), oldName.constData()) == 0 &&
                   ::symlink(victim.constData(), workName.constData()) == 0;
        });
        StoredSession s;
        Store(client, s, true);
        server.Stop();
        return {EntriesBelow(scene.victim), SessionDataBelow(parent + "/old")};
    }
    if (act == Act::RenameToFolderOfLinks) {
        StoredSession s;
        Store(client, s, false);
        const QByteArray session = workName + "/" + Name(s.session.toString());
        run([&] {
            return ::rename(workName.constData(), oldName.constData()) == 0 &&
                   ::mkdir(workName.constData(), 0755) == 0 &&
                   ::mkdir(session.constData(), 0755) == 0 &&
                   ::symlink(secret.constData(), (session + "/session.dat").constData()) == 0 &&
                   ::symlink(secret.constData(), (session + "/resource0000.dat").constData()) == 0;
        });
        const QByteArray received = AgentReceives(server.Port(), client, s);
        return {received.contains(kSecret) ? 1 : 0, received.contains("session data") ? 1 : 0};
    }
    // PlantLinks: the session ids the client will choose, planted at again and again.
    std::vector<StoredSession> sessions(kPlantedSessions);
    std::vector<QByteArray> targets;
    QByteArray folder = workName;
    if (byAttacker) {
        // atk's own folder takes the working folder's name first.
        AsAttacker([&] {
            return ::rename(workName.constData(), oldName.constData()) == 0 &&
                   ::mkdir(workName.constData(), 0777) == 0;
        });
    }
    for (const StoredSession& s : sessions)
        targets.push_back(folder + "/" + Name(s.session.toString()));
    {
        const auto plant = [&targets, victim] {
            for (const QByteArray& target : targets)
                ::symlink(victim.constData(), target.constData());
        };
        std::unique_ptr<farmtest::LoopAs> attacker;
        std::unique_ptr<std::thread> own;
        std::atomic<bool> stop{false};
        if (byAttacker) {
            attacker =
                std::make_unique<farmtest::LoopAs>(farmtest::kOtherUid, farmtest::kOtherGid, plant);
        } else {
            own = std::make_unique<std::thread>([&] {
                while (!stop.load()) plant();
            });
        }
        for (const StoredSession& s : sessions) Store(client, s, false);
        stop = true;
        if (own) own->join();
    }
    server.Stop();
    return {EntriesBelow(scene.victim), SessionDataBelow(byAttacker ? parent + "/old" : work)};
}

void AttackCase(int number, const char* what, Act act, bool byAttacker, int runs) {
    QStringList outside, kept;
    int total = 0;
    for (int run = 0; run < runs; ++run) {
        const Found found = AttackRun(act, byAttacker);
        outside << QString::number(found.outside);
        kept << QString::number(found.kept);
        if (found.outside > 0) total += found.outside;
    }
    const bool agent = act == Act::RenameToFolderOfLinks;
    std::printf(
        "%d. %-62s %s: %s (total %d); %s: %s\n", number, what,
        agent ? "runs in which the agent got the root-only bytes" : "files in the root folder",
        qPrintable(outside.join(QStringLiteral(", "))), total,
        agent ? "runs in which it got the client's data"
              : "session data files in the server's own folder",
        qPrintable(kept.join(QStringLiteral(", "))));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!farmtest::RunningAsRoot()) {
        std::printf("WorkingFolderAttackBench needs root (the attacker is another user)\n");
        return 1;
    }
    const int starts = argc > 1 ? std::atoi(argv[1]) : 60;
    std::printf("server program: %s\n", qPrintable(Program()));
    QFile protectedLinks(QStringLiteral("/proc/sys/fs/protected_symlinks"));
    if (protectedLinks.open(QIODevice::ReadOnly))
        std::printf("fs.protected_symlinks = %s", protectedLinks.readAll().constData());
    SwapCase(starts, false);
    SwapCase(starts, true);
    AttackCase(3, "atk renames <1777>/p/work, puts a link to a root folder there",
               Act::RenameToLink, true, kRuns);
    AttackCase(4, "atk puts its folder of links to a root-only file there",
               Act::RenameToFolderOfLinks, true, kRuns);
    AttackCase(5, "atk plants links at 100 session ids again and again", Act::PlantLinks, true, 1);
    AttackCase(6, "own user renames the working folder, a link at its name", Act::RenameToLink,
               false, kRuns);
    AttackCase(7, "own user puts a folder of links at its name", Act::RenameToFolderOfLinks, false,
               kRuns);
    AttackCase(8, "own user plants links at 100 session ids again and again", Act::PlantLinks,
               false, 1);
    return 0;
}
