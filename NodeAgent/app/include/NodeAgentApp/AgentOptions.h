// The node agent's command line and its start-at-logon entry.
//
// Each argument is lower-cased; one that begins with '-' loses all its leading dashes and is
// compared with the option names (port, host, launchatstartup, discoveryport, ? / help).
// Values are the next argument as typed. Every other argument goes to the worker: a dashed
// one as "--" + its lower-cased name, a plain one lower-cased. An option whose value is
// missing (last argument) is ignored. Pure functions; any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace nodeagent {

struct AgentOptions {
    QString host;
    unsigned short port = 0;
    bool discoveryPort = false;  // the options dialog offers the discovery port
    QStringList passThrough;
    bool help = false;           // "?" or "help": print the usage and stop
    bool launchAtStartupGiven = false;
    bool launchAtStartup = false;  // only the exact value "on" adds the entry
    QStringList messages;          // rejected values, for the user
};

// arguments: the program's arguments without the program name.
AgentOptions ParseAgentOptions(const QStringList& arguments);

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
