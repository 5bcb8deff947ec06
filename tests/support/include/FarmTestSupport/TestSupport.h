// Test helpers shared by every test folder: condition waits with deadlines, free loopback
// ports, and running real programs with their own environment.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace farmtest {

// Polls the condition (every pollMs) until it holds or the deadline passes; true when it
// held. Use it for state another thread changes; it never waits longer than needed, so the
// default deadline is generous enough for a loaded two-core machine.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000, int pollMs = 5);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
std::uint16_t FreePort();

// A TCP socket listening on 127.0.0.1 at a port the OS chose (*port, when given); -1 on
// failure. The caller closes it.
int LoopbackListener(std::uint16_t* port = nullptr);

// A TCP socket connected to 127.0.0.1 at port: an IPv4 socket, or with dualStack an IPv6
// socket that is not IPv6-only, connected to ::ffff:127.0.0.1 (as dual-stack clients reach an
// IPv4 server). -1 on failure; the caller closes it.
int LoopbackConnection(std::uint16_t port, bool dualStack = false);

// The folder of the test programs and every farm program (<build>/bin).
QString ProgramFolder();

// An environment for one real-program run: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and
// JOBHUB_WORKDIR inside root, and a JOBHUB_GUARD_NAME of its own, so runs never share state.
QProcessEnvironment IsolatedEnvironment(const QString& root);

// An X display name that no server serves: neither its socket file nor its abstract socket
// exists.
QString UnservedDisplay();

// IsolatedEnvironment(root) of a desktop session whose display has gone: no platform chosen,
// no Wayland, DISPLAY = display.
QProcessEnvironment StaleDisplayEnvironment(const QString& root, const QString& display);

// The records of the server's log files in its working folder (logs/log_*.txt), oldest first,
// without the files' header lines and line ends.
QStringList ServerLogRecords(const QString& workingFolder);

// Writes a server settings document into the working folder (created when missing) that keeps
// the default port and puts the render bin at renderBin. False when it cannot be written.
bool WriteServerSettings(const QString& workingFolder, const QString& renderBin);

// Result of a run: exit code (or -1 when it did not end in time, was killed or crashed),
// and its outputs.
struct RunResult {
    bool finished = false;
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Starts the program with arguments and environment and waits for its exit at most
// timeoutMs (then kills it). program is a path or a name in ProgramFolder().
RunResult RunProgram(const QString& program, const QStringList& arguments,
                     const QProcessEnvironment& environment, int timeoutMs = 30000);

// A program that keeps running while the test talks to it (a server, an agent).
class ProgramRun {
public:
    ProgramRun() = default;
    ~ProgramRun();  // kills a program still running
    bool Start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment);
    // Runs in the child between fork and exec of the next Start (e.g. to set a resource
    // limit); only async-signal-safe calls belong there.
    void SetChildSetup(std::function<void()> setup) { m_childSetup = std::move(setup); }
    // Starts the desktop server on 127.0.0.1 with free TCP and discovery ports (the TCP port
    // goes to *port) and waits until it says it is running.
    bool StartLocalServer(const QProcessEnvironment& environment, std::uint16_t* port,
                          int timeoutMs = 30000);
    // Waits until the text appears in its standard output (kept from the start).
    bool WaitForOutput(const QByteArray& text, int timeoutMs = 30000);
    // Waits for the exit; true when it exited in time (exit code in *exitCode).
    bool WaitForExit(int* exitCode, int timeoutMs = 30000);
    void Kill();
    qint64 Pid() const;
    QByteArray Output();

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    std::function<void()> m_childSetup;
};

// The p-quantile (0..1) of the values by the nearest rank; 0 for no values. For the
// benchmarks' latency reports.
double Percentile(std::vector<double> values, double p);

}  // namespace farmtest
