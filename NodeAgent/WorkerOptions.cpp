/*
 * Reduces the arguments passed through by the agent to those its worker understands, and builds
 * the worker's argument list and a printable command line. A single table decides which names are
 * accepted, which take a value and what the error text lists, so a new option needs only an entry
 * there. BuildWorkerArguments puts the fixed connection arguments first and appends what
 * FilterWorkerOptions keeps.
 */
#include "NodeAgent/WorkerOptions.h"

namespace fhnr {

namespace {

struct WorkerOption {
    const char* name;
    bool takesValue;
};

// The worker's own options (its entry point reads exactly these).
constexpr WorkerOption kWorkerOptions[] = {
    {"root", true}, {"workspace", true}, {"locale", true}, {"log", true}, {"hangtest", false},
};

const WorkerOption* FindWorkerOption(const QString& argument) {
    // Dashes are stripped in any number and case is ignored, so -LOG and --log find the same
    // entry; a bare "--" leaves an empty name and matches nothing.
    if (!argument.startsWith(QLatin1Char('-'))) return nullptr;
    qsizetype start = 0;
    while (start < argument.size() && argument[start] == QLatin1Char('-')) ++start;
    const QString name = argument.mid(start).toLower();
    for (const WorkerOption& option : kWorkerOptions) {
        if (name == QLatin1String(option.name)) return &option;
    }
    return nullptr;
}

// "--root, --workspace, --locale, --log, --hangtest".
QString WorkerOptionNames() {
    QStringList names;
    for (const WorkerOption& option : kWorkerOptions)
        names << QStringLiteral("--") + QLatin1String(option.name);
    return names.join(QStringLiteral(", "));
}

}  // namespace

QString WhyNotPassedToWorker(const QString& argument) {
    if (!argument.startsWith(QLatin1Char('-')))
        return QStringLiteral("'%1': not the value of a worker option").arg(argument);
    // Meant for arguments that FilterWorkerOptions dropped: it drops a known option only when that
    // option takes a value and stands last.
    if (FindWorkerOption(argument)) return QStringLiteral("%1: it needs a value").arg(argument);
    return QStringLiteral("%1: not an option of the agent or of its worker (%2)")
        .arg(argument, WorkerOptionNames());
}

// Kept names are rewritten in the table's spelling: "-Root /r x --log" keeps "--root /r" and drops
// "x" and "--log". Empty arguments vanish without being listed.
QStringList FilterWorkerOptions(const QStringList& passThrough, QStringList* dropped) {
    QStringList kept;
    for (qsizetype i = 0; i < passThrough.size(); ++i) {
        const QString& argument = passThrough[i];
        const WorkerOption* option = FindWorkerOption(argument);
        if (!option) {
            if (dropped && !argument.isEmpty()) dropped->append(argument);
            continue;
        }
        const QString name = QStringLiteral("--") + QLatin1String(option->name);
        if (!option->takesValue) {
            kept << name;
            continue;
        }
        if (i + 1 >= passThrough.size()) {
            if (dropped) dropped->append(argument);
            continue;
        }
        // The next argument is taken as the value whatever it looks like, even if it starts with a
        // dash.
        kept << name << passThrough[++i];
    }
    return kept;
}

QStringList BuildWorkerArguments(quint16 port, const QStringList& passThrough) {
    QStringList arguments{QStringLiteral("--host"), QStringLiteral("localhost"),
                          QStringLiteral("--port"), QString::number(port),
                          QStringLiteral("--local")};
    arguments << FilterWorkerOptions(passThrough);
    return arguments;
}

QString WorkerCommandLineText(const QString& program, const QStringList& arguments) {
    auto quoted = [](const QString& text) {
        // Empty text is quoted too, so that it stays visible as "" in the joined line.
        if (!text.isEmpty() && !text.contains(QLatin1Char(' ')) && !text.contains(QLatin1Char('"')))
            return text;
        QString escaped = text;
        escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
        return QLatin1Char('"') + escaped + QLatin1Char('"');
    };
    QStringList parts{quoted(program)};
    for (const QString& argument : arguments) parts << quoted(argument);
    return parts.join(QLatin1Char(' '));
}

}  // namespace fhnr
