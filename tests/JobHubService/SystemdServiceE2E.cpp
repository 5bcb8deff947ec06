// JobHubService as systemd runs it, as a real process: the notifications it sends to the
// socket named by NOTIFY_SOCKET (READY=1 only once its port accepts connections, STOPPING=1
// after SIGTERM), its orderly end (exit code 0, queue documents saved; also while the
// journal's stream takes nothing), a failed start
// (ERRNO= and exit code 1); started by neither service manager it refuses; the shipped unit
// files pass `systemd-analyze verify` where that tool exists, and stop restarting a service
// whose starts keep failing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "FarmTestSupport/OtherUser.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "NetServer/ServerSettings.h"
#include "fhnr/Client.h"
#include "fhnr/Connection.h"
#include "fhnr/MessageCodes.h"

namespace {

const int kWaitMs = 30000;

// A Unix datagram socket in the role of systemd's notification socket. A thread of its own
// keeps reading, so the service's wait for its final report to be read never stalls.
class NotifyListener {
public:
    ~NotifyListener() {
        if (m_reader.joinable()) {
            const uint64_t one = 1;
            (void)::write(m_wakeFd, &one, sizeof one);
            m_reader.join();
        }
        if (m_socket >= 0) ::close(m_socket);
        if (m_wakeFd >= 0) ::close(m_wakeFd);
    }

    bool Listen(const QString& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (size_t(name.size()) >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
        if (m_socket < 0 || m_wakeFd < 0) return false;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        m_reader = std::thread([this] { Read(); });
        return true;
    }

    // Waits until a message holds the assignment as one of its lines.
    bool WaitFor(const QByteArray& assignment, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return ContainsLocked(assignment); });
    }
    bool Contains(const QByteArray& assignment) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return ContainsLocked(assignment);
    }
    QByteArray Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages.join("\n---\n");
    }

private:
    bool ContainsLocked(const QByteArray& assignment) const {
        for (const QByteArray& message : m_messages)
            if (message.split('\n').contains(assignment)) return true;
        return false;
    }
    void Read() {
        char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            // Plain recv: descriptors sent along (the service's read barrier) are closed by
            // the kernel, which is how a barrier learns that its message was read.
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.append(QByteArray(buffer, int(n)));
            m_changed.notify_all();
        }
    }

    int m_socket = -1;
    int m_wakeFd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QByteArray> m_messages;
};

class SystemdServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        m_env = farmtest::IsolatedEnvironment(m_root.path());
        // Neither service manager unless the test says so.
        for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID", "FERNHOLLOWS_SERVICE_NAME",
                                 "FERNHOLLOWS_SERVICE_STATUS"})
            m_env.remove(QLatin1String(name));
        m_workDir = m_env.value(QStringLiteral("JOBHUB_WORKDIR"));
        m_port = farmtest::FreePort();
        ServerSettings settings;
        settings.Load(m_workDir);
        ASSERT_TRUE(settings.SetPort(m_port));
        ASSERT_TRUE(settings.Save());
    }
    // Starts the service as a notify unit would be started.
    void StartUnderSystemd(NotifyListener* listener) {
        const QString socketPath = m_root.filePath(QStringLiteral("notify"));
        ASSERT_TRUE(listener->Listen(socketPath));
        m_env.insert(QStringLiteral("NOTIFY_SOCKET"), socketPath);
        m_env.insert(QStringLiteral("INVOCATION_ID"),
                     QStringLiteral("0123456789abcdef0123456789abcdef"));
        ASSERT_TRUE(m_service.Start(QStringLiteral("JobHubService"), {}, m_env));
    }
    bool PortAcceptsConnections() {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        return socket.waitForConnected(5000);
    }

    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_workDir;
    quint16 m_port = 0;
    farmtest::ProgramRun m_service;
};

TEST_F(SystemdServiceE2E, NotifiesReadyWhenListeningAndStoppingOnSigtermThenSavesAndExits) {
    NotifyListener listener;
    StartUnderSystemd(&listener);
    ASSERT_TRUE(listener.WaitFor("READY=1")) << m_service.Output().toStdString();
    // Ready means listening: the port accepts at once, no retrying.
    EXPECT_TRUE(PortAcceptsConnections());
    EXPECT_TRUE(listener.Contains("STATUS=Running: the server accepts connections"));
    EXPECT_FALSE(listener.Contains("STOPPING=1"));

    // A task is running on an agent when the stop comes.
    const QString agentType = QStringLiteral("tesrender");
    farmtest::TestPeer agent;
    ASSERT_TRUE(agent.Connect(m_port));
    ASSERT_TRUE(agent.RegisterAgent(QStringLiteral("agent"), agentType));
    const fhnr::Uuid task = farmtest::SubmitOneTask(m_port, agentType, "systemd");
    ASSERT_FALSE(task.isNull());
    ASSERT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_EXECUTETASK, nullptr, kWaitMs));

    ASSERT_EQ(::kill(pid_t(m_service.Pid()), SIGTERM), 0);
    EXPECT_TRUE(listener.WaitFor("STOPPING=1")) << listener.Received().toStdString();
    EXPECT_TRUE(agent.WaitFor(fhnr::AGENT_CMD_CANCELTASK, nullptr, kWaitMs));
    agent.Close();
    int exitCode = -1;
    ASSERT_TRUE(m_service.WaitForExit(&exitCode, kWaitMs));
    EXPECT_EQ(exitCode, 0) << m_service.Output().toStdString();
    EXPECT_TRUE(listener.Contains("STATUS=Stopped")) << listener.Received().toStdString();
    EXPECT_FALSE(listener.Received().contains("ERRNO="));
    EXPECT_FALSE(PortAcceptsConnections());

    // The running task was returned to the queue and saved as pending.
    QFile active(m_workDir + QStringLiteral("/Server_Active_Queue.fhx"));
    ASSERT_TRUE(active.open(QIODevice::ReadOnly));
    const QByteArray document = active.readAll();
    EXPECT_TRUE(document.contains(task.toString().toUtf8())) << document.toStdString();
    EXPECT_TRUE(document.contains("\"Pending\"")) << document.toStdString();

    // The journal gets the Qt messages (with their priority) and the server log.
    const QByteArray output = m_service.Output();
    EXPECT_TRUE(output.contains("<7>Server running - ServiceStatus = SERVICE_RUNNING"))
        << output.toStdString();
    EXPECT_TRUE(output.contains("Tessaril Network Rendering Server - start log"))
        << output.toStdString();
}

// The journal's stream stops taking lines (journald stalled): the service still writes every
// record to its log file and stops on SIGTERM, its stop record last.
TEST_F(SystemdServiceE2E, AJournalThatTakesNothingCostsTheLogNoRecordAndNeverHoldsTheStop) {
    constexpr int kCommands = 20000;  // far more log lines than the stream holds
    int journal[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    const int small = 4096;
    ::setsockopt(journal[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const int stream = journal[1];
    m_service.SetChildSetup([stream] { ::dup2(stream, STDERR_FILENO); });
    NotifyListener listener;
    StartUnderSystemd(&listener);
    ::close(journal[1]);
    ASSERT_TRUE(listener.WaitFor("READY=1")) << m_service.Output().toStdString();

    farmtest::TestPeer client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.Handshake(QStringLiteral("flooder")));
    ASSERT_TRUE(client.SendRaw(farmtest::LoggedCommands(kCommands)));
    ASSERT_TRUE(client.Sync(4 * kWaitMs));
    client.Close();

    ASSERT_EQ(::kill(pid_t(m_service.Pid()), SIGTERM), 0);
    int exitCode = -1;
    const bool exited = m_service.WaitForExit(&exitCode, 2 * kWaitMs);
    ::close(journal[0]);  // a service still waiting for the journal gets EPIPE and goes on
    ASSERT_TRUE(exited) << "the stop waited for the journal";
    EXPECT_EQ(exitCode, 0);

    const QStringList records = farmtest::ServerLogRecords(m_workDir);
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.last().endsWith(QStringLiteral(", LM_STARTUP, ServerLog, , , stop log")))
        << records.last().toStdString();
    EXPECT_EQ(records.filter(QStringLiteral(", CLIENT_MONITOR: Clear flags ")).size(), kCommands);
    EXPECT_TRUE(records.filter(QStringLiteral("log records were lost")).isEmpty());
}

// The reader of the service's standard error goes away (a pipe whose far end is closed): the
// writes that find it gone fail, and the service goes on and stops as usual.
TEST_F(SystemdServiceE2E, AStandardErrorWhoseReaderLeftDoesNotEndTheService) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int writeEnd = pipe[1];
    m_service.SetChildSetup([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    NotifyListener listener;
    StartUnderSystemd(&listener);
    ::close(pipe[1]);
    ASSERT_TRUE(listener.WaitFor("READY=1"));
    ::close(pipe[0]);

    farmtest::TestPeer client;
    ASSERT_TRUE(client.Connect(m_port));
    ASSERT_TRUE(client.Handshake(QStringLiteral("logged")));
    ASSERT_TRUE(client.SendRaw(farmtest::LoggedCommands(100)));
    ASSERT_TRUE(client.Sync());
    client.Close();

    ASSERT_EQ(::kill(pid_t(m_service.Pid()), SIGTERM), 0);
    int exitCode = -1;
    ASSERT_TRUE(m_service.WaitForExit(&exitCode, kWaitMs));
    EXPECT_EQ(exitCode, 0) << "not ended by SIGPIPE";
    const QStringList records = farmtest::ServerLogRecords(m_workDir);
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.last().endsWith(QStringLiteral("stop log")))
        << records.last().toStdString();
}

// Measured before: run as systemd runs it with TMPDIR a folder anybody may write, the service
// appended its messages to whatever file a ServerSvc.log link there led to.
TEST_F(SystemdServiceE2E, AServerSvcLogLinkInATemporaryFolderAnybodyMayWriteIsNeverFollowed) {
    const QString openFolder = m_root.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(openFolder));
    ASSERT_EQ(::chmod(QFile::encodeName(openFolder).constData(), 0777), 0);
    const QString victim = m_root.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
    }
    const QString link = openFolder + QStringLiteral("/ServerSvc.log");
    ASSERT_TRUE(QFile::link(victim, link));
    if (farmtest::RunningAsRoot()) {
        ASSERT_EQ(
            ::lchown(QFile::encodeName(link).constData(), farmtest::kOtherUid, farmtest::kOtherGid),
            0);
    }
    m_env.insert(QStringLiteral("TMPDIR"), openFolder);
    NotifyListener listener;
    StartUnderSystemd(&listener);
    ASSERT_TRUE(listener.WaitFor("READY=1")) << m_service.Output().toStdString();
    ASSERT_EQ(::kill(pid_t(m_service.Pid()), SIGTERM), 0);
    int exitCode = -1;
    ASSERT_TRUE(m_service.WaitForExit(&exitCode, kWaitMs));
    EXPECT_EQ(exitCode, 0) << m_service.Output().toStdString();

    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept\n"));
    // The log went to the user's state folder, and the journal says so.
    const QString safe = m_env.value(QStringLiteral("XDG_STATE_HOME")) +
                         QStringLiteral("/Fernhollows/ServerSvc.log");
    QFile log(safe);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Server running - ServiceStatus = SERVICE_RUNNING"));
    EXPECT_EQ(log.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_TRUE(m_service.Output().contains(
        QStringLiteral("ServerSvc.log is kept in %1 instead").arg(safe).toUtf8()))
        << m_service.Output().toStdString();
}

TEST_F(SystemdServiceE2E, APortInUseEndsWithItsErrnoAndAFailureExitCode) {
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::Any, m_port));
    NotifyListener listener;
    StartUnderSystemd(&listener);
    int exitCode = -1;
    ASSERT_TRUE(m_service.WaitForExit(&exitCode, kWaitMs));
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(listener.WaitFor("ERRNO=" + QByteArray::number(EADDRINUSE)))
        << listener.Received().toStdString();
    EXPECT_FALSE(listener.Contains("READY=1"));
    EXPECT_TRUE(m_service.Output().contains("Failed to start a new server"))
        << m_service.Output().toStdString();
}

TEST_F(SystemdServiceE2E, ARunningDesktopServerEndsItWithAFailureExitCode) {
    farmtest::ProgramRun desktop;
    std::uint16_t desktopPort = 0;
    ASSERT_TRUE(desktop.StartLocalServer(m_env, &desktopPort));
    NotifyListener listener;
    StartUnderSystemd(&listener);
    int exitCode = -1;
    ASSERT_TRUE(m_service.WaitForExit(&exitCode, kWaitMs));
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(listener.WaitFor("STATUS=Server already running."))
        << listener.Received().toStdString();
    EXPECT_TRUE(listener.Contains("ERRNO=" + QByteArray::number(EADDRINUSE)));
    EXPECT_FALSE(listener.Contains("READY=1"));
}

TEST_F(SystemdServiceE2E, StartedByNeitherServiceManagerItRefuses) {
    const farmtest::RunResult run =
        farmtest::RunProgram(QStringLiteral("JobHubService"), {}, m_env, kWaitMs);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(
        run.standardError.contains("JobHubService runs as a service: install and start "
                                   "it from the administrator console."))
        << run.standardError.toStdString();
    EXPECT_FALSE(PortAcceptsConnections());
}

// The shipped unit files, with ExecStart pointed at the built program (verify checks that it
// exists), as systemd would load them; any complaint about them fails.
TEST_F(SystemdServiceE2E, UnitFilesPassSystemdVerify) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed";
    const QString program = farmtest::ProgramFolder() + QStringLiteral("/JobHubService");
    // The user manager's verify needs a runtime folder of its own.
    const QString runtime = m_root.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const QString& kind : {QStringLiteral("system"), QStringLiteral("user")}) {
        SCOPED_TRACE(kind.toStdString());
        QFile shipped(QStringLiteral(SYSTEMD_UNIT_FOLDER "/") + kind +
                      QStringLiteral("/jobhub.service"));
        ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << shipped.fileName().toStdString();
        QStringList lines = QString::fromUtf8(shipped.readAll()).split(QLatin1Char('\n'));
        int execLines = 0;
        for (QString& line : lines) {
            if (!line.startsWith(QLatin1String("ExecStart="))) continue;
            line = QStringLiteral("ExecStart=") + program;
            ++execLines;
        }
        ASSERT_EQ(execLines, 1);
        const QString folder = m_root.filePath(kind);
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile unit(folder + QStringLiteral("/jobhub.service"));
        ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
        unit.write(lines.join(QLatin1Char('\n')).toUtf8());
        unit.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("SYSTEMD_LOG_COLOR"), QStringLiteral("0"));
        QStringList arguments;
        if (kind == QLatin1String("user")) arguments << QStringLiteral("--user");
        arguments << QStringLiteral("verify") << unit.fileName();
        const farmtest::RunResult run = farmtest::RunProgram(analyze, arguments, env, kWaitMs);
        ASSERT_TRUE(run.finished);
        const QByteArray output = run.standardOutput + run.standardError;
        EXPECT_EQ(run.exitCode, 0) << output.toStdString();
        // verify also reports bad keys and values, but only as warnings with exit code 0.
        EXPECT_FALSE(output.contains("jobhub.service")) << output.toStdString();
    }
}

// A value of a unit file's section ("[Unit]", "StartLimitBurst"); empty when it is not set.
QString UnitValue(const QString& unitText, const QString& section, const QString& key) {
    QString current;
    QString value;
    for (const QString& raw : unitText.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')))
            current = line;
        else if (current == section && line.startsWith(key + QLatin1Char('=')))
            value = line.mid(key.size() + 1).trimmed();  // the last assignment wins
    }
    return value;
}

// A systemd time span in seconds ("5s", "2min", "500ms", "120"); -1 when not understood.
double Seconds(const QString& span) {
    static const QRegularExpression form(
        QStringLiteral("^(\\d+(?:\\.\\d+)?)\\s*(ms|s|sec|m|min)?$"));
    const QRegularExpressionMatch match = form.match(span);
    if (!match.hasMatch()) return -1;
    const double number = match.captured(1).toDouble();
    const QString unit = match.captured(2);
    if (unit == QLatin1String("ms")) return number / 1000;
    if (unit == QLatin1String("m") || unit == QLatin1String("min")) return number * 60;
    return number;
}

// A service that exits 1 at every start (another server runs) must not be restarted for ever:
// the starts that Restart= makes, RestartSec apart, have to reach StartLimitBurst within
// StartLimitIntervalSec. systemd's defaults (5 starts in 10 s) never do with RestartSec=5s,
// so the units set their own limit, in [Unit] where systemd reads it.
TEST(SystemdUnitFiles, AServiceWhoseStartsKeepFailingIsNotRestartedForEver) {
    // A generous bound on how long a failing start takes before systemd counts the next one.
    constexpr double kFailingStartSeconds = 5;
    for (const QString& kind : {QStringLiteral("system"), QStringLiteral("user")}) {
        SCOPED_TRACE(kind.toStdString());
        QFile file(QStringLiteral(SYSTEMD_UNIT_FOLDER "/") + kind +
                   QStringLiteral("/jobhub.service"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const QString unit = QString::fromUtf8(file.readAll());
        ASSERT_EQ(UnitValue(unit, "[Service]", "Restart"), "on-failure");
        EXPECT_TRUE(UnitValue(unit, "[Service]", "StartLimitIntervalSec").isEmpty() &&
                    UnitValue(unit, "[Service]", "StartLimitBurst").isEmpty())
            << "start limits belong in [Unit]";
        const double restartSec = Seconds(UnitValue(unit, "[Service]", "RestartSec"));
        const QString intervalText = UnitValue(unit, "[Unit]", "StartLimitIntervalSec");
        const QString burstText = UnitValue(unit, "[Unit]", "StartLimitBurst");
        const double interval = intervalText.isEmpty() ? 10 : Seconds(intervalText);
        const int burst = burstText.isEmpty() ? 5 : burstText.toInt();
        ASSERT_GT(restartSec, 0);
        ASSERT_GT(interval, 0);
        ASSERT_GT(burst, 0);
        EXPECT_LT(burst * (restartSec + kFailingStartSeconds), interval)
            << burst << " starts, " << restartSec << " s apart, do not fit in " << interval
            << " s: systemd would restart the failing service for ever";
        EXPECT_LE(burst, 5) << "a few starts, not many";
    }
}

// The system unit's working folder holds every session's scene, task data and results: only
// the service user may enter it (systemd makes a state folder 0755 unless told otherwise).
TEST(SystemdUnitFiles, TheSystemServicesWorkingFolderIsPrivate) {
    QFile file(QStringLiteral(SYSTEMD_UNIT_FOLDER "/system/jobhub.service"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QString unit = QString::fromUtf8(file.readAll());
    ASSERT_EQ(UnitValue(unit, "[Service]", "StateDirectory"), "jobhub");
    EXPECT_EQ(UnitValue(unit, "[Service]", "StateDirectoryMode"), "0700");
}

}  // namespace
