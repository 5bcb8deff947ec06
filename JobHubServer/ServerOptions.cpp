/*
 * Turns the server's command line into a ServerOptions value in one left-to-right pass. Nothing is
 * printed here: refused or missing values become texts in problems, which runMain prints once the
 * log file is set, and unrecognised options are collected in ignored.
 */
#include "JobHubServer/ServerOptions.h"

#include <QRegularExpression>

#include "NetServer/ServerSettings.h"

namespace {

// Reads a port option's value; refuses (with a message) anything but 1..65535.
quint16 PortValue(const QString& option, const QString& text, QStringList* problems) {
    quint16 port = 0;
    if (ServerSettings::ParsePort(text, &port)) return port;
    problems->append(
        QStringLiteral("Ignoring --%1 '%2': a port number must be 1 to 65535.").arg(option, text));
    // 0 can't be a valid port, so it stands for "not given": runMain then falls back to the stored
    // port or DiscoveryPortFromSettings.
    return 0;
}

}  // namespace

ServerOptions ParseServerOptions(const QStringList& arguments) {
    static const QRegularExpression kLeadingDashes(QStringLiteral("^[-]*"));
    ServerOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        QString name = arguments.at(i).toLower();
        // Also passes over a program path at index 0, since the loop starts there.
        if (!name.startsWith(QLatin1Char('-'))) continue;
        // Only leading dashes go, so "-Port" and "--port" both give "port", while
        // "--discovery-port" keeps its inner dash and ends up in ignored.
        name.remove(kLeadingDashes);
        const bool takesValue = name == QLatin1String("port") ||
                                name == QLatin1String("discoveryport") ||
                                name == QLatin1String("log");
        // Checked before the branches below, so that their ++i stays inside the list.
        if (takesValue && i + 1 >= arguments.size()) {
            options.problems.append(QStringLiteral("Ignoring --%1: it needs a value.").arg(name));
            continue;
        }
        if (name == QLatin1String("?") || name == QLatin1String("help")) {
            options.help = true;
            // Later arguments are not read, but earlier ones count: "--log x --help" still returns
            // the log file.
            return options;
        } else if (name == QLatin1String("port")) {
            options.port = PortValue(name, arguments.at(++i), &options.problems);
        } else if (name == QLatin1String("discoveryport")) {
            options.discoveryPort = PortValue(name, arguments.at(++i), &options.problems);
        } else if (name == QLatin1String("log")) {
            // Read from the list, not from the lower-cased name, so the path keeps its case.
            options.logFile = arguments.at(++i);
        } else if (name == QLatin1String("local")) {
            options.local = true;
        } else if (name == QLatin1String("testing")) {
            options.testing = true;
        } else {
            options.ignored.append(arguments.at(i));
        }
    }
    return options;
}

QString ServerUsageText() {
    return QStringLiteral(
        "Usage: JobHubServer [options]\n"
        "          [--port          port number]  server port (1-65535; default: the stored "
        "port, 5125)\n"
        "          [--discoveryport port number]  port on which the server is announced\n"
        "          [--log           log file]     also append every printed line to this file\n"
        "          [--local]                      local server: not announced on the network\n"
        "          [--testing]                    test run: no queue documents, settings not "
        "saved\n"
        "          [--help | -?]                  print this text and exit\n");
}
