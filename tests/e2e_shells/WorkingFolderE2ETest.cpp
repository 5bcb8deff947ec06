// The server's working folder as the real programs treat it: both shells refuse, before they
// write anything, a folder that another user owns or that group or others may write (exit
// code 1 and a message naming the folder, its owner, its mode and the fix); a server started
// under the usual umask leaves nothing in its folders that another user could read; and a
// running server keeps working in the folder it opened, whatever is put at its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <memory>

#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "Platform/ServiceTypes.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

using farmtest::ProgramRun;

namespace {

constexpr int kWaitMs = 30000;
constexpr mode_t kGroupAndOtherBits = 0077;

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool SetMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

mode_t ModeOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

// Every file and folder below root (root too) that group or others may use, with its mode.
QStringList OpenToOthers(const QString& root) {
    QStringList open;
    if ((ModeOf(root) & kGroupAndOtherBits) != 0)
        open << QStringLiteral("%1 %2").arg(ModeOf(root), 4, 8).arg(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if ((ModeOf(path) & kGroupAndOtherBits) != 0)
            open << QStringLiteral("%1 %2").arg(ModeOf(path), 4, 8).arg(path);
    }
    return open;
}

// What a start of one shell on a refused folder shows: its exit code, and the text where that
// shell's failures go (the desktop server's stderr, the service's logger file).
struct Refusal {
    int exitCode = -1;
    QByteArray message;
    QByteArray statusFile;  // the service's last status record
};

Refusal RunDesktopServer(QProcessEnvironment env, const QString&) {
    const farmtest::RunResult run =
        farmtest::RunProgram(QStringLiteral("JobHubServer"),
                             {QStringLiteral("--local"), QStringLiteral("--port"),
                              QString::number(farmtest::FreePort())},
                             env, kWaitMs);
    return {run.finished ? run.exitCode : -1, run.standardError, QByteArray()};
}

// Started as the platform's service layer starts it (its status file named in the
// environment), so the process's exit code can be seen.
Refusal RunService(QProcessEnvironment env, const QString& root) {
    const QString logs = root + QStringLiteral("/service-logs");
    const QString status = root + QStringLiteral("/service.status");
    QDir().mkpath(logs);
    env.insert(QStringLiteral("TMPDIR"), logs);
    env.insert(QStringLiteral("FERNHOLLOWS_SERVICE_NAME"),
               QStringLiteral("Tessaril Network Rendering Server"));
    env.insert(QStringLiteral("FERNHOLLOWS_SERVICE_STATUS"), status);
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    const farmtest::RunResult run =
        farmtest::RunProgram(QStringLiteral("JobHubService"), {}, env, kWaitMs);
    return {run.finished ? run.exitCode : -1, ReadFile(logs + QStringLiteral("/ServerSvc.log")),
            ReadFile(status)};
}

// One of the two shells running on 127.0.0.1 in an isolated environment.
class RunningShell {
public:
    virtual ~RunningShell() = default;
    // Starts the shell; false (with *why) when it does not serve within the wait.
    virtual bool Start(const QProcessEnvironment& env, const QString& root, QString* why) = 0;
    std::uint16_t Port() const { return m_port; }
    // SERVER_TERMINATE from a loopback client, then the exit; true on exit code 0.
    bool Stop() {
        farmtest::TestPeer stopper;
        if (!stopper.Connect(m_port) || !stopper.Handshake(QStringLiteral("stopper")) ||
            !stopper.Send(fhnr::SERVER_TERMINATE))
            return false;
        int exitCode = -1;
        return m_run.WaitForExit(&exitCode, kWaitMs) && exitCode == 0;
    }

protected:
    ProgramRun m_run;
    std::uint16_t m_port = 0;
};

class DesktopServerRun : public RunningShell {
public:
    bool Start(const QProcessEnvironment& env, const QString&, QString* why) override {
        if (m_run.StartLocalServer(env, &m_port)) return true;
        *why = QString::fromLocal8Bit(m_run.Output());
        return false;
    }
};

// The service started as the platform's service layer starts it; its port comes from the
// settings document.
class ServiceRun : public RunningShell {
public:
    bool Start(const QProcessEnvironment& env, const QString& root, QString* why) override {
        m_port = farmtest::FreePort();
        const QString work = env.value(QStringLiteral("JOBHUB_WORKDIR"));
        QFile settings(work + QStringLiteral("/Server_Settings.fhx"));
        if (!settings.open(QIODevice::WriteOnly) ||
            settings.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                          "<ServerSettingsDocument type=\"settings\" "
                                          "name=\"server settings\">\n <ServerSettings>\n"
                                          "  <Port value=\"%1\"/>\n </ServerSettings>\n"
                                          "</ServerSettingsDocument>\n")
                               .arg(m_port)
                               .toUtf8()) <= 0) {
            *why = QStringLiteral("cannot write the settings");
            return false;
        }
        settings.close();
        QProcessEnvironment serviceEnv = env;
        const QString logs = root + QStringLiteral("/service-logs");
        QDir().mkpath(logs);
        serviceEnv.insert(QStringLiteral("TMPDIR"), logs);
        serviceEnv.insert(QStringLiteral("FERNHOLLOWS_SERVICE_NAME"),
                          QStringLiteral("Tessaril Network Rendering Server"));
        serviceEnv.insert(QStringLiteral("FERNHOLLOWS_SERVICE_STATUS"),
                          root + QStringLiteral("/service.status"));
        serviceEnv.remove(QStringLiteral("NOTIFY_SOCKET"));
        if (!m_run.Start(QStringLiteral("JobHubService"), {}, serviceEnv)) {
            *why = QStringLiteral("the service did not start");
            return false;
        }
        const bool serving = farmtest::WaitUntil(
            [&] {
                farmtest::TestPeer probe;
                return probe.Connect(m_port, 200) && probe.Handshake(QStringLiteral("probe"));
            },
            kWaitMs, 20);
        if (!serving) *why = ReadFile(logs + QStringLiteral("/ServerSvc.log"));
        return serving;
    }
};

// Everything below root (files, links, folders), hidden ones too.
QStringList EntriesBelow(const QString& root) {
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) entries << it.next();
    return entries;
}

}  // namespace

// Measured before: once the server had started, renaming its working folder and putting a link
// to another folder at its name made it write the session folder, session.dat, the resources
// and their list, the results, the settings document and its lock, the queue documents and
// its log into that other folder, and read what it sent agents from there. Both shells now
// hand the folder they opened and checked to the server, which works below that folder's
// descriptor: the rename changes nothing of where it writes or what it reads.
TEST(ServerWorkingFolder, RenamingTheFolderAndPuttingALinkAtItsNameChangesNothingOfWhereItWrites) {
    const QString agentType = QStringLiteral("tesrender");
    const struct {
        const char* name;
        std::function<std::unique_ptr<RunningShell>()> make;
    } shells[] = {{"desktop server", [] { return std::make_unique<DesktopServerRun>(); }},
                  {"service", [] { return std::make_unique<ServiceRun>(); }}};
    for (const auto& shellCase : shells) {
        SCOPED_TRACE(shellCase.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
        const QString work = env.value(QStringLiteral("JOBHUB_WORKDIR"));
        const QString moved = root.filePath(QStringLiteral("moved"));
        const QString victim = root.filePath(QStringLiteral("victim"));
        ASSERT_TRUE(QDir().mkpath(victim));
        std::unique_ptr<RunningShell> shell = shellCase.make();
        QString why;
        ASSERT_TRUE(shell->Start(env, root.path(), &why)) << why.toStdString();
        const std::uint16_t port = shell->Port();

        ASSERT_EQ(
            ::rename(QFile::encodeName(work).constData(), QFile::encodeName(moved).constData()), 0);
        ASSERT_TRUE(QFile::link(victim, work));

        // One task through the whole road: session and task data stored and read back for the
        // agent, a result stored, the queue documents written; then a new render bin, which
        // the settings document takes.
        farmtest::TestPeer agent;
        ASSERT_TRUE(agent.Connect(port));
        ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("agent"), agentType));
        const fhnr::Uuid task = farmtest::SubmitOneTask(port, agentType, "renamed");
        ASSERT_FALSE(task.isNull());
        fhnr::Packet packet;
        QString text;
        QByteArray data;
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_SETSESSIONDATA, &packet, kWaitMs));
        ASSERT_TRUE(fhnr::DecodeCounted(packet.payload, &text, &data));
        EXPECT_EQ(data, QByteArray("session"));
        const fhnr::Uuid session = packet.header.sessionID;
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, &packet, kWaitMs));
        ASSERT_TRUE(fhnr::DecodeCounted(packet.payload, &text, &data));
        EXPECT_EQ(data, QByteArray("<snapshot/>"));
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKSTARTED, session, task, 1));
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKRESULT, session, task, 0, "result"));
        ASSERT_TRUE(agent.Send(fhnr::AGENT_STATUS_TASKCOMPLETED, session, task));
        ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_TASKCOMPLETEDACK, nullptr, kWaitMs));
        farmtest::TestPeer admin;
        ASSERT_TRUE(admin.Connect(port));
        ASSERT_TRUE(admin.Handshake(QStringLiteral("admin")));
        const QString bin = root.filePath(QStringLiteral("bin"));
        ASSERT_TRUE(admin.SendCommand(QStringLiteral("SetRenderBinPath ") + bin));
        ASSERT_TRUE(admin.Sync());
        agent.Close();
        ASSERT_TRUE(shell->Stop());

        EXPECT_EQ(EntriesBelow(victim).join('\n').toStdString(), "");
        const QString sessionFolder = moved + QLatin1Char('/') + session.toString();
        EXPECT_EQ(ReadFile(sessionFolder + QStringLiteral("/session.dat")), QByteArray("session"));
        EXPECT_EQ(ReadFile(sessionFolder + QLatin1Char('/') + task.toString() +
                           QStringLiteral("/result.0.dat")),
                  QByteArray("result"));
        EXPECT_TRUE(QFile::exists(moved + QStringLiteral("/Server_Completed_Queue.fhx")));
        EXPECT_TRUE(ReadFile(moved + QStringLiteral("/Server_Settings.fhx"))
                        .contains(QFile::encodeName(bin)));
        const QByteArray log = ReadFile(moved + QStringLiteral("/logs/log_") +
                                        QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                                        QStringLiteral(".txt"));
        EXPECT_TRUE(log.contains("stop log")) << "the log went on in the folder it opened";
    }
}

// Measured before (a server run by root, another user "atk" acting in a folder everybody may
// write, fs.protected_symlinks=0): atk swapping its own folder and its own link to a root
// folder at the working folder's name without pause had about a third of the starts run on
// the root folder (settings, lock and logs written there, the folder narrowed to 0700); with
// the day's log in atk's folder a link to a root 0644 file, the server appended its log to that
// file and made it 0600; with the working folder below a folder of atk's, the server started,
// and once atk renamed the working folder and put a link to a root folder at its name, a
// client's session landed in the root folder. Each start now checks the whole way to the
// folder on what it opened, and what the server writes goes below that folder.
TEST(ServerWorkingFolder, AnotherUsersFoldersAndLinksAroundTheWorkingFolderTakeNothing) {
    if (!farmtest::RunningAsRoot()) GTEST_SKIP() << "the attacker is another user: needs root";
    constexpr int kStarts = 10;
    const struct {
        const char* name;
        bool swap;       // atk swaps its folder and its link at the working folder's name
        bool logLink;    // atk's folder holds the day's log as a link to a root file
        bool belowAtks;  // the working folder lies in a folder of atk's
    } cases[] = {
        {"swap loop", true, false, false},
        {"swap loop, the day's log a link to a root file", true, true, false},
        {"below a folder of atk's, renamed and linked once the server runs", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(SetMode(root.path(), 0755));
        const QString shared = root.filePath(QStringLiteral("shared"));
        const QString victim = root.filePath(QStringLiteral("victim"));
        const QString rootLog = root.filePath(QStringLiteral("root.log"));
        ASSERT_TRUE(QDir().mkpath(shared) && SetMode(shared, 01777));
        ASSERT_TRUE(QDir().mkpath(victim) && SetMode(victim, 0755));
        QFile log(rootLog);
        ASSERT_TRUE(log.open(QIODevice::WriteOnly) && log.write("root's log\n") > 0);
        log.close();
        ASSERT_TRUE(SetMode(rootLog, 0644));
        const QByteArray sharedName = QFile::encodeName(shared);
        const QByteArray victimName = QFile::encodeName(victim);
        const QByteArray logs = sharedName + "/work/logs";
        const QByteArray dayLog =
            logs + "/log_" + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toLatin1() +
            ".txt";
        const QByteArray rootLogName = QFile::encodeName(rootLog);
        const QByteArray parent = c.belowAtks ? sharedName + "/p" : sharedName;
        ASSERT_TRUE(farmtest::RunAs(farmtest::kOtherUid, farmtest::kOtherGid, [&] {
            if (c.belowAtks) return ::mkdir(parent.constData(), 0755) == 0;
            if (::mkdir((sharedName + "/work").constData(), 0755) != 0 ||
                ::symlink(victimName.constData(), (sharedName + "/swap").constData()) != 0)
                return false;
            return !c.logLink || (::mkdir(logs.constData(), 0755) == 0 &&
                                  ::symlink(rootLogName.constData(), dayLog.constData()) == 0);
        }));
        const int sharedFd = ::open(sharedName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sharedFd, 0);
        std::unique_ptr<farmtest::LoopAs> swapper;
        if (c.swap) {
            swapper = std::make_unique<farmtest::LoopAs>(
                farmtest::kOtherUid, farmtest::kOtherGid, [sharedFd] {
                    ::syscall(SYS_renameat2, sharedFd, "work", sharedFd, "swap", RENAME_EXCHANGE);
                });
        }
        QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
        env.insert(QStringLiteral("JOBHUB_WORKDIR"), QFile::decodeName(parent + "/work"));
        int served = 0;
        for (int i = 0; i < (c.swap ? kStarts : 1); ++i) {
            ProgramRun server;
            std::uint16_t port = 0;
            if (!server.StartLocalServer(env, &port)) continue;
            ++served;
            if (c.belowAtks) {
                const QByteArray work = parent + "/work";
                EXPECT_TRUE(farmtest::RunAs(farmtest::kOtherUid, farmtest::kOtherGid, [&] {
                    return ::rename(work.constData(), (parent + "/old").constData()) == 0 &&
                           ::symlink(victimName.constData(), work.constData()) == 0;
                }));
                farmtest::SubmitOneTask(port, QStringLiteral("tesrender"), "atk");
            }
            farmtest::TestPeer stopper;
            if (stopper.Connect(port) && stopper.Handshake(QStringLiteral("stopper")))
                stopper.Send(fhnr::SERVER_TERMINATE);
            int exitCode = -1;
            EXPECT_TRUE(server.WaitForExit(&exitCode, kWaitMs));
        }
        swapper.reset();
        ::close(sharedFd);
        EXPECT_EQ(served, 0) << "every start is refused";
        EXPECT_EQ(EntriesBelow(victim).join('\n').toStdString(), "");
        EXPECT_EQ(ModeOf(victim), 0755u);
        EXPECT_EQ(ReadFile(rootLog), QByteArray("root's log\n"));
        EXPECT_EQ(ModeOf(rootLog), 0644u);
    }
}

// Measured before: both shells started in any existing folder, whoever owned it (a user who
// made it first under /tmp could then swap a session folder for a link to a root-only folder
// and have the server write there), and in a folder of their own that anybody may write.
TEST(ServerWorkingFolder, BothShellsRefuseAFolderOthersMayWriteAndWriteNothingIntoIt) {
    const struct {
        const char* name;
        bool needsRoot;
        uid_t owner;
        mode_t mode;
        QStringList said;  // what the message holds besides the folder
    } cases[] = {
        {"made first by another user",
         true,
         farmtest::kOtherUid,
         0755,
         {"belongs to", "uid 65534", "mode 0755", "chown"}},
        {"own, anybody may write",
         false,
         ::geteuid(),
         0777,
         {"mode 0777", "group or others", "chmod go-w"}},
        {"own, the group may write", false, ::geteuid(), 0770, {"mode 0770", "chmod go-w"}},
    };
    const struct {
        const char* name;
        std::function<Refusal(QProcessEnvironment, const QString&)> run;
    } shells[] = {{"desktop server", RunDesktopServer}, {"service", RunService}};
    for (const auto& c : cases) {
        if (c.needsRoot && !farmtest::RunningAsRoot()) continue;
        for (const auto& shell : shells) {
            SCOPED_TRACE(std::string(c.name) + " / " + shell.name);
            QTemporaryDir root;
            ASSERT_TRUE(root.isValid());
            QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
            // Below a folder everybody may write into, as /tmp.
            const QString shared = root.filePath(QStringLiteral("shared"));
            ASSERT_TRUE(QDir().mkpath(shared) && SetMode(shared, 01777) &&
                        SetMode(root.path(), 0755));
            const QString work = shared + QStringLiteral("/work");
            ASSERT_TRUE(farmtest::MakeFolderOf(c.owner, work, c.mode));
            env.insert(QStringLiteral("JOBHUB_WORKDIR"), work);

            const Refusal refusal = shell.run(env, root.path());
            EXPECT_EQ(refusal.exitCode, 1);
            const QString message = QString::fromLocal8Bit(refusal.message);
            EXPECT_TRUE(message.contains(QStringLiteral("Unable to use the working folder")))
                << message.toStdString();
            EXPECT_TRUE(message.contains(work)) << message.toStdString();
            for (const QString& said : c.said)
                EXPECT_TRUE(message.contains(said))
                    << said.toStdString() << " in " << message.toStdString();
            EXPECT_EQ(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList());
            EXPECT_EQ(ModeOf(work), c.mode) << "the refused folder is left as it was";
            if (!refusal.statusFile.isEmpty()) {
                platform::ServiceStatus status;
                ASSERT_TRUE(platform::ParseServiceStatus(refusal.statusFile, &status));
                EXPECT_EQ(status.currentState, platform::SERVICE_STOPPED);
                EXPECT_EQ(status.win32ExitCode, 0xFFFFFFFFu);
            }
        }
    }
}

// Measured before: a first start under umask 022 with one task left the queue document, the
// settings, the log and the session and task data 0644 and the lock's state folders 0755; an
// earlier version's 0755 working folder kept its mode, so everything in it stayed readable.
TEST(ServerWorkingFolder, AStartUnderTheUsualUmaskLeavesNothingOthersMayUse) {
    const struct {
        const char* name;
        std::function<void(const QString& work)> before;
    } cases[] = {
        {"first start", [](const QString& work) { ASSERT_TRUE(QDir(work).removeRecursively()); }},
        {"a working folder an earlier version made",
         [](const QString& work) {
             ASSERT_TRUE(SetMode(work, 0755));
             ASSERT_TRUE(farmtest::WriteServerSettings(work, QString()));
             const QString logs = work + QStringLiteral("/logs");
             ASSERT_TRUE(QDir().mkpath(logs) && SetMode(logs, 0700));
             QFile log(logs + QStringLiteral("/log_") +
                       QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                       QStringLiteral(".txt"));
             ASSERT_TRUE(log.open(QIODevice::WriteOnly));
             log.write("earlier,,,,,\r\n");
             log.close();
             for (const QString& path :
                  {log.fileName(), work + QStringLiteral("/Server_Settings.fhx")})
                 ASSERT_TRUE(SetMode(path, 0644));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QProcessEnvironment env = farmtest::IsolatedEnvironment(root.path());
        const QString work = env.value(QStringLiteral("JOBHUB_WORKDIR"));
        c.before(work);
        if (::testing::Test::HasFatalFailure()) return;

        ProgramRun server;
        server.SetChildSetup([] { ::umask(022); });
        std::uint16_t port = 0;
        ASSERT_TRUE(server.StartLocalServer(env, &port)) << server.Output().toStdString();
        // One task running on an agent when the server stops: its session and task data,
        // both queue documents, the settings and the log are written.
        const QString agentType = QStringLiteral("tesrender");
        farmtest::TestPeer agent;
        ASSERT_TRUE(agent.Connect(port));
        ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("agent"), agentType));
        EXPECT_FALSE(farmtest::SubmitOneTask(port, agentType, "umask").isNull());
        EXPECT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, nullptr, kWaitMs));
        ASSERT_EQ(::kill(pid_t(server.Pid()), SIGTERM), 0);
        EXPECT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_CANCELTASK, nullptr, kWaitMs));
        agent.Close();
        int exitCode = -1;
        ASSERT_TRUE(server.WaitForExit(&exitCode, kWaitMs));
        EXPECT_EQ(exitCode, 0) << server.Output().toStdString();
        EXPECT_TRUE(QFile::exists(work + QStringLiteral("/Server_Active_Queue.fhx")));

        EXPECT_EQ(OpenToOthers(work).join('\n').toStdString(), "");
        const QString state = env.value(QStringLiteral("XDG_STATE_HOME"));
        if (QFileInfo(state).isDir()) {
            EXPECT_EQ(OpenToOthers(state).join('\n').toStdString(), "");
        }
    }
}
