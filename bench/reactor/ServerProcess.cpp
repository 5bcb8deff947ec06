#include "ServerProcess.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QFile>

#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"

ServerProcess::ServerProcess() = default;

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
    if (m_standardOutput >= 0) {
        const int fd = m_standardOutput;
        m_process.setChildProcessModifier([fd] { ::dup2(fd, STDOUT_FILENO); });
    }
    m_process.start(Program(), {QStringLiteral("--port"), QString::number(m_port),
                                QStringLiteral("--discoveryport"),
                                QString::number(farmtest::FreePort()), QStringLiteral("--local")});
    if (!m_process.waitForStarted(10000)) return false;
    return farmtest::WaitUntil(
        [&] {
            farmtest::TestPeer probe;
            return m_process.state() == QProcess::Running && probe.Connect(m_port, 200) &&
                   probe.Handshake(QStringLiteral("probe"));
        },
        timeoutMs, 20);
}

bool ServerProcess::Stop() {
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
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return false;
    *exitCode = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    return true;
}

double ServerProcess::StatusMiB(const char* field) const {
    QFile status(QStringLiteral("/proc/%1/status").arg(m_process.processId()));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(field)) continue;
        return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

double ServerProcess::RssMiB() const { return StatusMiB("VmRSS:"); }
double ServerProcess::PeakRssMiB() const { return StatusMiB("VmHWM:"); }

std::unique_ptr<farmtest::TestPeer> ConnectedClient(std::uint16_t port, const QString& name) {
    auto peer = std::make_unique<farmtest::TestPeer>();
    if (!peer->Connect(port) || !peer->Handshake(name)) return nullptr;
    return peer;
}

double ProcessCpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    // The fields after the command name (which may hold blanks) start with the state; utime
    // and stime are the 12th and 13th of them.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}
