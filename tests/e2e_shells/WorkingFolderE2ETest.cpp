// The server's working folder as the real programs treat it: both shells refuse, before they
// write anything, a folder that another user owns or that group or others may write (exit
// code 1 and a message naming the folder, its owner, its mode and the fix); and a server
// started under the usual umask leaves nothing in its folders that another user could read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <functional>

#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "Platform/ServiceTypes.h"
#include "fhnr/MessageCodes.h"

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

}  // namespace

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
