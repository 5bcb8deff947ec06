// Shared test helpers: waits, ports, program runs.
#include "FarmTestSupport/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <thread>

#ifndef FARM_TEST_BIN_DIR
#define FARM_TEST_BIN_DIR ""
#endif

namespace farmtest {

// The condition is tested before the clock, so it runs even with a timeoutMs of 0, and one that
// already holds returns without sleeping.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        // One last test at the deadline catches a condition that came true after the test above.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // The sleep is not cut to the time left, so a wait can overrun by about one pollMs: with
        // 100 and 30, a quick condition is tested near 0, 30, 60, 90 and 120 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// The caller owns the returned descriptor. On failure the result is -1 and *port keeps its old
// value.
int LoopbackListener(std::uint16_t* port) {
    // Close-on-exec keeps programs started by a test from inheriting the socket, which would hold
    // the port open after the test closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, so bind lets the kernel choose a port; getsockname then overwrites
    // address with the one chosen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    if (port) *port = ntohs(address.sin_port);
    return fd;
}

// With dualStack an IPv6 socket connects to the IPv4-mapped loopback address, so an IPv4 listener
// can be reached through either family. The caller closes the returned descriptor.
int LoopbackConnection(std::uint16_t port, bool dualStack) {
    const int fd = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int connected = -1;
    if (dualStack) {
        // A socket restricted to IPv6 cannot reach a mapped IPv4 address, and the system default
        // may be restricted, so the option is cleared before connect.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (connected != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 when no listener could be made, because LoopbackListener sets the port only on
// success.
std::uint16_t FreePort() {
    std::uint16_t port = 0;
    const int fd = LoopbackListener(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

QString UnservedDisplay() {
    QFile sockets(QStringLiteral("/proc/net/unix"));
    const QByteArray listening =
        sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
    for (int number = 900;; ++number) {
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        // A number is skipped if its socket file exists or the kernel's table lists the path. The
        // newline anchors the end of the path: an entry for X9000 does not rule out X900.
        if (!QFile::exists(socket) && !listening.contains((socket + QLatin1Char('\n')).toUtf8()))
            return QStringLiteral(":%1").arg(number);
    }
}

QProcessEnvironment StaleDisplayEnvironment(const QString& root, const QString& display) {
    QProcessEnvironment env = IsolatedEnvironment(root);
    // IsolatedEnvironment sets this to offscreen, which would keep a Qt program from trying the
    // display at all.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), display);
    return env;
}

QStringList ServerLogRecords(const QString& workingFolder) {
    constexpr int kHeaderLines = 7;
    QStringList records;
    const QDir logs(workingFolder + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList({QStringLiteral("log_*.txt")})) {
        QFile file(logs.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        // Text ending in a line end splits into one extra empty string: "a\r\nb\r\n" gives "a",
        // "b" and "". An unfinished last line is dropped in its place.
        QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        lines.removeLast();  // after the last line end
        // A file with no more than seven lines adds nothing; one with nine adds its last two.
        records += lines.mid(kHeaderLines);
    }
    return records;
}

QString ProgramFolder() {
    const QString configured = QString::fromLocal8Bit(FARM_TEST_BIN_DIR);
    if (!configured.isEmpty()) return configured;
    char path[4096] = {};
    // readlink writes no terminator, so the length it returns marks the end of the path.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? QFileInfo(QString::fromLocal8Bit(path, int(n))).absolutePath()
                 : QDir::currentPath();
}

bool WriteServerSettings(const QString& workingFolder, const QString& renderBin) {
    if (!QDir().mkpath(workingFolder)) return false;
    QFile settings(QDir(workingFolder).filePath(QStringLiteral("Server_Settings.fhx")));
    if (!settings.open(QIODevice::WriteOnly)) return false;
    const QByteArray text =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<ServerSettingsDocument type=\"settings\" name=\"server settings\">\n"
                       "  <ServerSettings>\n    <Port value=\"5125\"/>\n"
                       "    <RenderBinFolder value=\"%1\"/>\n    <Language value=\"system\"/>\n"
                       "  </ServerSettings>\n</ServerSettingsDocument>\n")
            .arg(renderBin)
            .toUtf8();
    return settings.write(text) == text.size();
}

QProcessEnvironment IsolatedEnvironment(const QString& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QDir(root).mkpath(QStringLiteral("home"));
    QDir(root).mkpath(QStringLiteral("config"));
    QDir(root).mkpath(QStringLiteral("data"));
    QDir(root).mkpath(QStringLiteral("work"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/state"));
    env.insert(QStringLiteral("JOBHUB_WORKDIR"), root + QStringLiteral("/work"));
    // Each call makes a new name, even for the same root; programs that must share one need the
    // same environment object.
    env.insert(QStringLiteral("JOBHUB_GUARD_NAME"),
               QStringLiteral("farmtest-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// A bare name is looked up in ProgramFolder, not on PATH; one with a slash is used as given.
static QString ResolveProgram(const QString& program) {
    if (program.contains(QLatin1Char('/'))) return program;
    return ProgramFolder() + QLatin1Char('/') + program;
}

// finished stays unset after a failed start, a time-out or a crash. Output is still collected in
// the last two cases. timeoutMs applies to each wait separately, not to the whole run.
RunResult RunProgram(const QString& program, const QStringList& arguments,
                     const QProcessEnvironment& environment, int timeoutMs) {
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(ResolveProgram(program), arguments);
    if (!process.waitForStarted(timeoutMs)) return result;
    // A program that reads standard input sees its end at once instead of waiting until the
    // time-out.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.finished = true;
        result.exitCode = process.exitCode();
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

ProgramRun::~ProgramRun() {
    Kill();
}

// m_output is not cleared here, so output collected from an earlier run stays in front of the new
// one.
bool ProgramRun::Start(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment) {
    m_process.reset(new QProcess);
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // The modifier runs in the child before the program is executed, so it must be set before
    // start.
    if (m_childSetup) m_process->setChildProcessModifier(m_childSetup);
    m_process->start(ResolveProgram(program), arguments);
    return m_process->waitForStarted(10000);
}

// readAll consumes what it returns, so the text is gathered in m_output and repeated searches see
// all of it.
QByteArray ProgramRun::Output() {
    if (m_process) m_output += m_process->readAll();
    return m_output;
}

bool ProgramRun::StartLocalServer(const QProcessEnvironment& environment, std::uint16_t* port,
                                  int timeoutMs) {
    *port = FreePort();
    return Start(QStringLiteral("JobHubServer"),
                 {QStringLiteral("--port"), QString::number(*port),
                  QStringLiteral("--discoveryport"), QString::number(FreePort()),
                  QStringLiteral("--local")},
                 environment) &&
           WaitForOutput(" Server running ... ", timeoutMs);
}

bool ProgramRun::WaitForOutput(const QByteArray& text, int timeoutMs) {
    if (!m_process) return false;
    QElapsedTimer timer;
    timer.start();
    while (!Output().contains(text)) {
        const qint64 left = timeoutMs - timer.elapsed();
        // Text may arrive between the loop's test and the process ending, so the output is read
        // once more before giving up.
        if (left <= 0 || m_process->state() == QProcess::NotRunning) return Output().contains(text);
        // Waiting in slices of at most 200 ms lets the loop recheck the process state and the
        // deadline.
        m_process->waitForReadyRead(int(std::min<qint64>(left, 200)));
    }
    return true;
}

bool ProgramRun::WaitForExit(int* exitCode, int timeoutMs) {
    if (!m_process) return false;
    // waitForFinished returns false for a process that has already ended, so the state is checked
    // first. On a time-out the process is left running.
    if (m_process->state() != QProcess::NotRunning && !m_process->waitForFinished(timeoutMs))
        return false;
    Output();
    if (exitCode)
        *exitCode = m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    return true;
}

void ProgramRun::Kill() {
    if (!m_process || m_process->state() == QProcess::NotRunning) return;
    m_process->kill();
    m_process->waitForFinished(10000);
}

qint64 ProgramRun::Pid() const {
    return m_process ? m_process->processId() : 0;
}

// p is a fraction from 0 to 1. Adding 0.5 rounds to the nearest index: for 10, 20, 30, 40 and p
// 0.5, 0.5 * 3 + 0.5 is 2, giving 30. The vector is a copy, so sorting leaves the caller's order
// alone.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace farmtest
