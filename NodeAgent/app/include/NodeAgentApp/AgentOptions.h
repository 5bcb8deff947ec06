// The node agent's command line and its start-at-logon entry.
//
// Each argument is lower-cased; one that begins with '-' loses all its leading dashes and is
// compared with the option names (port, host, launchatstartup, discoveryport, ? / help).
// Values are the next argument as typed. Every other argument goes to the worker: a dashed
// one as "--" + its lower-cased name, a plain one as typed; there only the worker's own
// options pass (WorkerOptions.h). An option whose value is missing (last argument), and each
// argument the worker will not get, is ignored with a message. A server address no server of
// the farm listens on (IPv6) cannot work at all: when it is the host the agent would use (the
// last --host wins) it is refused with a message, and the program ends with
// kExitUnusableOptions. Pure functions; any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace nodeagent {

struct AgentOptions {
    QString host;
    unsigned short port = 0;
    bool hostGiven = false;  // a non-empty --host value
    bool portGiven = false;  // a valid --port value
    bool discoveryPort = false;  // the options dialog offers the discovery port
    QStringList passThrough;
    bool help = false;           // "?" or "help": print the usage and stop
    bool launchAtStartupGiven = false;
    bool launchAtStartup = false;  // only the exact value "on" adds the entry
    QStringList messages;          // rejected values and ignored arguments, for stderr
    QString unusable;              // why the agent cannot run with these options; empty if it can
};

// The exit code of an agent whose options cannot work (as FarmSubmit's for no connection).
constexpr int kExitUnusableOptions = 2;

// arguments: the program's arguments without the program name.
AgentOptions ParseAgentOptions(const QStringList& arguments);

// The server an agent connects to at start.
struct ServerChoice {
    QString host;
    unsigned short port = 0;
    // Named on the command line: discovery never picks a server for this agent by itself.
    bool explicitServer = false;
};

// The command line's --host and --port win over the remembered server ("host:port", the
// window's preferred server), each for itself: a remembered server fills in only what the
// command line left out. A remembered text that is not exactly two ':'-separated parts is
// ignored. An agent with neither option nor remembered server has no host (discovery picks).
ServerChoice ChooseServer(const AgentOptions& options, const QString& remembered);

QString AgentUsageText();

// The arguments the start-at-logon entry starts the agent with: the program's arguments as
// typed, without any argument containing "launchatstartup" and the argument after it.
QStringList LaunchAtStartupArguments(const QStringList& arguments);

// The one start-at-logon entry of the agent, shared with the options dialog, so that the
// command line and the dialog never leave two entries that would start the agent twice.
extern const char* const kAgentStartAtLogonName;  // "Tessaril Network Rendering Agent"

// on: writes the entry so that programPath starts with LaunchAtStartupArguments(arguments);
// off: removes it. False (with a warning output) when the entry could not be changed.
// configFolder: empty for the user's configuration folder.
bool SetLaunchAtStartup(bool on, const QString& programPath, const QStringList& arguments,
                        const QString& configFolder = QString());

}  // namespace nodeagent
