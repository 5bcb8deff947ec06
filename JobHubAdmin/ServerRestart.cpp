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
        const QString option = OptionName(commandLine.at(i));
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
