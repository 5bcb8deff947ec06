// XDG autostart entries. Quoting follows the Desktop Entry format in two layers: an argument
// with a reserved character is put in double quotes with '"', '`', '$' and '\' escaped by a
// backslash; '%' is doubled (field codes); then the whole value is escaped as a string value,
// which turns every '\' into "\\" and control characters into \n, \t, \r.
#include "Platform/StartAtLogon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Platform/ServiceManager.h"
#include "StatusFile.h"

namespace platform {
namespace {

// An explicit folder wins over the environment. A relative XDG_CONFIG_HOME is ignored like an
// unset one, so the result does not depend on the working directory through that variable.
QString ConfigRoot(const QString& configFolder) {
    if (!configFolder.isEmpty()) return configFolder;
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

QString QuoteArgument(const QString& argument) {
    static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument has to be written as "" or it would vanish between the separating spaces.
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument)
        if (kReserved.contains(c)) needsQuotes = true;
    QString out;
    if (needsQuotes) out += QLatin1Char('"');
    for (QChar c : argument) {
        if (needsQuotes && (c == QLatin1Char('"') || c == QLatin1Char('`') ||
                            c == QLatin1Char('$') || c == QLatin1Char('\\')))
            out += QLatin1Char('\\');
        // Doubling does not depend on the quotes: 50% holds no reserved character and comes out as
        // 50%% without them.
        if (c == QLatin1Char('%')) out += QLatin1Char('%');
        out += c;
    }
    if (needsQuotes) out += QLatin1Char('"');
    return out;
}

// Second layer, applied after QuoteArgument. The argument a\b is first quoted to "a\\b" and leaves
// here as "a\\\\b"; a reader undoes the two layers in reverse order.
QString EscapeStringValue(const QString& value) {
    QString out;
    for (QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

}  // namespace

// Setting, removing and querying all find the entry through this path, so they must be given the
// same name and folder. Names that differ only in replaced characters, such as "a b" and "a_b",
// share one file.
QString StartAtLogonPath(const QString& entryName, const QString& configFolder) {
    return ConfigRoot(configFolder) + QStringLiteral("/autostart/") + ServiceFileStem(entryName) +
           QStringLiteral(".desktop");
}

QString DesktopExecLine(const QString& program, const QStringList& arguments) {
    QStringList parts{QuoteArgument(program)};
    for (const QString& argument : arguments) parts << QuoteArgument(argument);
    return EscapeStringValue(parts.join(QLatin1Char(' ')));
}

bool SetStartAtLogon(bool enable, const QString& entryName, const QString& programPath,
                     const QStringList& arguments, const QString& configFolder) {
    const QString path = StartAtLogonPath(entryName, configFolder);
    // Removing an entry that does not exist counts as success.
    if (!enable) return !QFileInfo::exists(path) || QFile::remove(path);
    // The temporary file is created in this same folder, so the folder must exist before the
    // write.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QString name = entryName;
    // Line breaks become spaces here; otherwise EscapeStringValue would keep them in the name as
    // \n and \r.
    name.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + EscapeStringValue(name) + QLatin1Char('\n');
    // A relative program path is resolved against the current directory now, because the session
    // that runs the entry later may start elsewhere.
    text += QStringLiteral("Exec=") +
            DesktopExecLine(QFileInfo(programPath).absoluteFilePath(), arguments) +
            QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return WriteFileAtomically(path, text.toUtf8(), nullptr);
}

// Only the file's existence counts; its contents are not compared with any program or arguments.
bool IsStartAtLogonSet(const QString& entryName, const QString& configFolder) {
    return QFileInfo::exists(StartAtLogonPath(entryName, configFolder));
}

}  // namespace platform
