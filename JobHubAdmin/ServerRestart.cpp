/*
 * Rebuilds the argument list and the environment for starting a server again. The old command line
 * is kept in order, except that each port option gives way to one new port at the front. The
 * environment is the console's, with the listed variables taken from the server. Both results are
 * new values; the inputs stay unchanged.
 */
#include "JobHubAdmin/ServerRestart.h"

namespace {

// The option an argument names; empty for an argument that is no option.
QString OptionName(const QString& argument) {
    if (!argument.startsWith(QLatin1Char('-'))) return QString();
    QString name = argument.toLower();
    while (name.startsWith(QLatin1Char('-'))) name.remove(0, 1);
    return name;
}

// The desktop server's options that take the next argument as their value.
bool TakesValue(const QString& option) {
    return option == QLatin1String("port") || option == QLatin1String("discoveryport") ||
           option == QLatin1String("log");
}

}  // namespace

QStringList ServerRestartArguments(const QStringList& commandLine, quint16 port) {
    QStringList arguments{QStringLiteral("--port"), QString::number(port)};
    for (int i = 1; i < commandLine.size(); ++i) {
        // With port 6000, "prog -PORT 5000 --log a.txt" becomes "--port 6000 --log a.txt".
        const QString option = OptionName(commandLine.at(i));
        // A value option in last place has nothing after it, so the index must not move on.
        const bool withValue = TakesValue(option) && i + 1 < commandLine.size();
        if (option == QLatin1String("port")) {
            if (withValue) ++i;
            continue;
        }
        arguments << commandLine.at(i);
        if (withValue) arguments << commandLine.at(++i);
    }
    return arguments;
}

QStringList ServerFolderVariables() {
    return {QStringLiteral("JOBHUB_WORKDIR"),   QStringLiteral("HOME"),
            QStringLiteral("XDG_DATA_HOME"),    QStringLiteral("XDG_CONFIG_HOME"),
            QStringLiteral("XDG_STATE_HOME"),   QStringLiteral("XDG_RUNTIME_DIR"),
            QStringLiteral("JOBHUB_GUARD_NAME")};
}

QProcessEnvironment ServerRestartEnvironment(const QProcessEnvironment& console,
                                             const QProcessEnvironment& server) {
    QProcessEnvironment environment = console;
    for (const QString& name : ServerFolderVariables()) {
        // A variable the server lacked is removed, or the console's own value would reach the new
        // server.
        if (server.contains(name))
            environment.insert(name, server.value(name));
        else
            environment.remove(name);
    }
    return environment;
}
