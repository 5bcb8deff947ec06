/*
 * Turns the console's command line into a ConsoleOptions value and supplies the usage text. The
 * parser walks the arguments once and records what it finds; it prints nothing and stops for
 * nothing, so acting on the result is left to the caller.
 */
#include "JobHubAdmin/ConsoleOptions.h"

namespace {
const QString kLaunchServerAtStartup = QStringLiteral("launchserveratstartup");
const QString kDiscoveryPort = QStringLiteral("discoveryport");
const QString kHelp = QStringLiteral("help");
const QString kQuestionMark = QStringLiteral("?");

// The option name of an argument ("--DiscoveryPort" -> "discoveryport"); empty when the
// argument is not an option.
QString OptionName(const QString& argument) {
    // Lower-casing makes option names case-insensitive, so the constants above must stay in lower
    // case to match.
    const QString lower = argument.toLower();
    if (!lower.startsWith(QLatin1Char('-'))) return QString();
    int dashes = 0;
    while (dashes < lower.size() && lower.at(dashes) == QLatin1Char('-')) ++dashes;
    return lower.mid(dashes);
}
}  // namespace

ConsoleOptions ParseConsoleOptions(const QStringList& arguments) {
    ConsoleOptions options;
    // Starts at 1 because argument 0 is by convention the program itself.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString name = OptionName(arguments.at(i));
        // If this option comes last, the extra step simply ends the loop.
        if (name == kLaunchServerAtStartup) {
            // The value belongs to the desktop server's own start-up entry; the console
            // only steps over it.
            ++i;
        } else if (name == kDiscoveryPort) {
            options.discoveryPort = true;
        } else if (name == kHelp || name == kQuestionMark) {
            options.help = true;
        } else if (arguments.at(i).startsWith(QLatin1Char('-'))) {
            // Kept as typed, with dashes and case. An argument without a leading dash is dropped
            // without a record.
            options.ignored.append(arguments.at(i));
        }
    }
    return options;
}

QString ConsoleUsageText() {
    return QStringLiteral(
        "Usage: JobHubAdmin [options]\n"
        "          [--discoveryport]              offer the discovery port in Preferences\n"
        "          [--launchserveratstartup on|off]  accepted for the desktop server's start-up\n"
        "                                         entry; the console ignores it\n"
        "          [--help | -?]                  print this text and exit\n");
}
