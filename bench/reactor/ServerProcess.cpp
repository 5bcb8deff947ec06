/*
 * Runs the server as a child process and watches it from outside, through its port, its /proc
 * entries and its log files. Start stores the port and the working folder that stopping and log
 * reading later rely on, so it comes before them. The stop request travels over the network like a
 * client's command, while the exit is read from the process itself. The free functions at the end
 * serve the benches directly and take a pid or port instead of the object.
 */
#include "ServerProcess.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ProcessCpu.h"

ServerProcess::ServerProcess() = default;

// The body runs before the members are destroyed, so a killed server is waited for before m_root
// removes its temporary folder.
ServerProcess::~ServerProcess() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString ServerProcess::Program() const {
    const QByteArray chosen = qgetenv("SERVER_PROGRAM");
    if (!chosen.isEmpty()) return QString::fromLocal8Bit(chosen);
    return farmtest::ProgramFolder() + QStringLiteral("/JobHubServer");
}

bool ServerProcess::Start() {
    if (!m_root.isValid()) return false;
    return Start(farmtest::IsolatedEnvironment(m_root.path()));
}

bool ServerProcess::Start(const QProcessEnvironment& environment, int timeoutMs) {
    m_port = farmtest::FreePort();
    m_workingFolder = environment.value(QStringLiteral("JOBHUB_WORKDIR"));
    m_process.setProcessEnvironment(environment);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // The modifier runs in the child after its standard channels are set up and before the program
    // is loaded, so dup2 replaces the null device chosen above.
    if (m_standardOutput >= 0) {
        const int fd = m_standardOutput;
        m_process.setChildProcessModifier([fd] { ::dup2(fd, STDOUT_FILENO); });
    }
    QString program = Program();
    QStringList arguments{QStringLiteral("--port"), QString::number(m_port),
                          QStringLiteral("--discoveryport"), QString::number(farmtest::FreePort()),
                          QStringLiteral("--local")};
    // With SERVER_CPUS "0-2" the command becomes taskset -c 0-2 <program> --port and so on.
    const QByteArray cpus = qgetenv("SERVER_CPUS");
    if (!cpus.isEmpty()) {
        // taskset replaces itself with the server: the process (and its pid) is the server's.
        arguments =
            QStringList{QStringLiteral("-c"), QString::fromLocal8Bit(cpus), program} + arguments;
        program = QStringLiteral("taskset");
    }
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(10000)) return false;
    // A started process may not be listening yet, so each attempt makes a fresh connection and
    // handshake.
    return farmtest::WaitUntil(
        [&] {
            farmtest::TestPeer probe;
            return m_process.state() == QProcess::Running && probe.Connect(m_port, 200) &&
                   probe.Handshake(QStringLiteral("probe"));
        },
        timeoutMs, 20);
}

bool ServerProcess::Stop() {
    // The request's result is not used: the exit code decides, so a server that had already ended
    // with 0 counts as stopped.
    RequestStop();
    int exitCode = -1;
    return WaitForExit(120000, &exitCode) && exitCode == 0;
}

bool ServerProcess::RequestStop() {
    // Open until the server has gone: it checks who sent the stop while the sender is there.
    m_stopper = std::make_unique<farmtest::TestPeer>();
    return m_stopper->Connect(m_port) && m_stopper->Handshake(QStringLiteral("stopper")) &&
           m_stopper->Send(fhnr::SERVER_TERMINATE);
}

bool ServerProcess::WaitForExit(int timeoutMs, int* exitCode) {
    // waitForFinished returns false for a process that is not running, so the state is checked
    // first. After a timeout *exitCode is untouched and the call can be repeated.
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return false;
    *exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    return true;
}

// The field includes its colon: for "VmRSS:   204800 kB" the text after it is trimmed, cut at the
// space and divided by 1024, giving 200.
double ServerProcess::StatusMiB(const char* field) const {
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(field)) continue;
        return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

qint64 ServerProcess::LogBytes() const {
    qint64 bytes = 0;
    const QDir logs(m_workingFolder + QStringLiteral("/logs"));
    for (const QFileInfo& file : logs.entryInfoList({QStringLiteral("log_*.txt")}, QDir::Files))
        bytes += file.size();
    return bytes;
}

QStringList ServerProcess::LogRecords() const {
    return farmtest::ServerLogRecords(m_workingFolder);
}

double ServerProcess::RssMiB() const {
    return StatusMiB("VmRSS:");
}
double ServerProcess::PeakRssMiB() const {
    return StatusMiB("VmHWM:");
}

std::unique_ptr<farmtest::TestPeer> ConnectedClient(std::uint16_t port, const QString& name) {
    auto peer = std::make_unique<farmtest::TestPeer>();
    if (!peer->Connect(port) || !peer->Handshake(name)) return nullptr;
    return peer;
}

double ProcessCpuSeconds(qint64 pid) {
    return farmbench::ProcessCpuMs(pid) / 1000.0;
}

double ThreadCpuSeconds(qint64 pid, qint64 tid) {
    return farmbench::ThreadCpuMs(pid, tid) / 1000.0;
}

// Each folder under task is named by a thread id; the list is empty once the process is gone.
std::vector<qint64> ThreadIds(qint64 pid) {
    std::vector<qint64> ids;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& name : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.push_back(name.toLongLong());
    return ids;
}

// Raising the soft limit up to the hard one needs no privilege; on failure the old limit stays.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}
