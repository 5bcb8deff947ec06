/*
 * Turns the agent's command line into an AgentOptions, settles which server to start with, and
 * writes or removes the start-at-logon entry. Parsing does not stop at a bad argument: its text
 * goes into messages, or into unusable when the agent cannot run at all, and the caller has to
 * print and act on them. ChooseServer expects the parsed options, because it relies on hostGiven
 * and portGiven to tell a given value from a default. SetLaunchAtStartup works on the raw
 * arguments instead, so the entry repeats what was typed.
 */
#include "NodeAgentApp/AgentOptions.h"

#include <QDebug>

#include "NodeAgent/WorkerOptions.h"
#include "Platform/StartAtLogon.h"
#include "fhnr/Connection.h"

namespace nodeagent {

const char* const kAgentStartAtLogonName = "Tessaril Network Rendering Agent";

namespace {
// Port 0 is outside the range because AgentOptions and ServerChoice use 0 for "no port".
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;
}  // namespace

AgentOptions ParseAgentOptions(const QStringList& arguments) {
    AgentOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString lowered = arguments.at(i).toLower();
        if (!lowered.startsWith(QLatin1Char('-'))) {
            // Values (paths above all) keep their letter case; only names are compared without.
            options.passThrough << arguments.at(i);
            continue;
        }
        // Any number of dashes is accepted, so "-Port", "--port" and "---PORT" all become "port".
        QString name = lowered;
        while (name.startsWith(QLatin1Char('-'))) name.remove(0, 1);
        const bool takesValue = name == QLatin1String("port") || name == QLatin1String("host") ||
                                name == QLatin1String("launchatstartup");
        // Checked once for all options with a value, so each arguments.at(++i) below stays inside
        // the list.
        if (takesValue && i + 1 >= arguments.size()) {
            options.messages
                << QStringLiteral("NodeAgent: ignoring %1: it needs a value").arg(arguments.at(i));
            continue;
        }
        if (name == QLatin1String("port")) {
            // The value is consumed before it is checked, so a rejected "70000" is not taken for a
            // worker argument on the next turn. An earlier valid --port stays in force.
            const QString value = arguments.at(++i);
            bool isNumber = false;
            const int port = value.toInt(&isNumber);
            if (!isNumber || port < kLowestPort || port > kHighestPort) {
                options.messages
                    << QStringLiteral("Port %1 is not a port number (1-65535); ignored").arg(value);
                continue;
            }
            // The range check above makes this cast lossless.
            options.port = static_cast<unsigned short>(port);
            options.portGiven = true;
        } else if (name == QLatin1String("host")) {
            options.host = arguments.at(++i);
            // An empty value also undoes an earlier --host, so the remembered host can fill in
            // again.
            options.hostGiven = !options.host.isEmpty();
        } else if (name == QLatin1String("launchatstartup")) {
            options.launchAtStartupGiven = true;
            options.launchAtStartup = arguments.at(++i) == QLatin1String("on");
        } else if (name == QLatin1String("discoveryport")) {
            options.discoveryPort = true;
        } else if (name == QLatin1String("?") || name == QLatin1String("help")) {
            options.help = true;
            // Arguments after the help option are not parsed, but the checks below the loop still
            // run on what was gathered so far.
            break;
        } else {
            options.passThrough << QStringLiteral("--") + name;
        }
    }
    // Only the host the agent will use counts (a later --host replaces an earlier one).
    // Retrying could never help: say it once and stop.
    if (options.hostGiven && fhnr::Connection::IsIPv6Address(options.host))
        options.unusable = QStringLiteral(
                               "NodeAgent: cannot connect to server on %1 - IPv6 addresses are "
                               "not supported (the farm's servers listen on IPv4 only)")
                               .arg(options.host);
    // Still dropped on the way to the worker, as before, but never without a word.
    QStringList dropped;
    // Called here for the list of dropped arguments; the returned value is not used.
    fhnr::FilterWorkerOptions(options.passThrough, &dropped);
    for (const QString& argument : dropped)
        options.messages << QStringLiteral("NodeAgent: ignoring ") +
                                fhnr::WhyNotPassedToWorker(argument);
    return options;
}

// Example: remembered "farm:5000" with only --port 6000 gives farm:6000, and explicitServer is
// true although the host came from memory. Without options it gives farm:5000 and explicitServer
// false.
ServerChoice ChooseServer(const AgentOptions& options, const QString& remembered) {
    ServerChoice choice;
    choice.host = options.host;
    choice.port = options.port;
    const QStringList parts = remembered.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    // Empty parts are kept, so "farm:" still counts as two parts and yields port 0, while "::1"
    // splits into three and is ignored.
    if (parts.size() == 2) {
        bool isNumber = false;
        const ushort rememberedPort = parts.at(1).toUShort(&isNumber);
        if (!options.hostGiven) choice.host = parts.at(0);
        if (!options.portGiven) choice.port = isNumber ? rememberedPort : 0;
    }
    choice.explicitServer = (options.hostGiven || options.portGiven) && !choice.host.isEmpty();
    return choice;
}

QString AgentUsageText() {
    // Maintained by hand: a new option or a changed port range in ParseAgentOptions has to be
    // repeated here.
    return QStringLiteral(
        "Usage: NodeAgent [options] [worker options]\n"
        "        [--host            server host name]   server to connect to\n"
        "        [--port            server port number] port of that server (1-65535)\n"
        "        [--discoveryport]                      offer the discovery port in Options\n"
        "        [--launchatstartup on|off]             start the agent at logon (on) or not\n"
        "        [--help | -?]                          print this text and exit\n"
        "        All other command line options are passed through to the worker process\n"
        "        (NodeRenderer: --root, --workspace, --locale, --log, --hangtest)\n");
}

QStringList LaunchAtStartupArguments(const QStringList& arguments) {
    QStringList kept;
    for (int i = 0; i < arguments.size(); ++i) {
        // A substring test, so the number of leading dashes does not matter: "-launchatstartup on
        // --port 5000" leaves "--port 5000".
        if (arguments.at(i).contains(QLatin1String("launchatstartup"))) {
            ++i;  // and its value
            continue;
        }
        kept << arguments.at(i);
    }
    return kept;
}

bool SetLaunchAtStartup(bool on, const QString& programPath, const QStringList& arguments,
                        const QString& configFolder) {
    const QString name = QString::fromLatin1(kAgentStartAtLogonName);
    const bool done = platform::SetStartAtLogon(on, name, programPath,
                                                LaunchAtStartupArguments(arguments), configFolder);
    if (!done) qWarning() << "Could not change the start-at-logon entry" << name;
    return done;
}

}  // namespace nodeagent
