// Process probe over /proc. A process may end at any moment during a scan; every read that
// fails simply means "not this one".
#include "Platform/ProcessProbe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform {
namespace {

const QString kDeletedSuffix = QStringLiteral(" (deleted)");

QString PidPath(const QString& procRoot, pid_t pid, const char* entry) {
    return procRoot + QLatin1Char('/') + QString::number(pid) + QLatin1Char('/') +
           QLatin1String(entry);
}

// The state letter of /proc/<pid>/stat: the field after the command, which is enclosed in
// parentheses and may itself contain blanks and parentheses, so search from the last ')'.
QChar ProcessState(pid_t pid, const QString& procRoot) {
    QFile file(PidPath(procRoot, pid, "stat"));
    if (!file.open(QIODevice::ReadOnly)) return QChar();
    const QByteArray stat = file.read(4096);
    const int close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size()) return QChar();
    return QChar(stat.at(close + 2));
}

}  // namespace

QString ProcessExecutablePath(pid_t pid, const QString& procRoot) {
    QString target = QFile::symLinkTarget(PidPath(procRoot, pid, "exe"));
    if (target.endsWith(kDeletedSuffix)) target.chop(kDeletedSuffix.size());
    return target;
}

QString ProcessExecutableName(pid_t pid, const QString& procRoot) {
    const QString exe = ProcessExecutablePath(pid, procRoot);
    if (!exe.isEmpty()) return QFileInfo(exe).fileName();
    QFile cmdline(PidPath(procRoot, pid, "cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly)) return QString();
    const QByteArray args = cmdline.read(4096);
    const QByteArray argv0 = args.left(args.indexOf('\0') < 0 ? args.size() : args.indexOf('\0'));
    if (argv0.isEmpty()) return QString();
    return QFileInfo(QString::fromLocal8Bit(argv0)).fileName();
}

bool IsProcessAlive(pid_t pid, const QString& procRoot) {
    if (pid <= 0) return false;
    const QChar state = ProcessState(pid, procRoot);
    return !state.isNull() && state != QLatin1Char('Z') && state != QLatin1Char('X');
}

QList<pid_t> FindProcesses(const QString& exeName, const QString& procRoot) {
    QList<pid_t> found;
    if (exeName.isEmpty()) return found;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qlonglong pid = entry.toLongLong(&numeric);
        if (!numeric || pid <= 0) continue;
        if (ProcessExecutableName(pid_t(pid), procRoot) != exeName) continue;
        if (!IsProcessAlive(pid_t(pid), procRoot)) continue;
        found.append(pid_t(pid));
    }
    return found;
}

bool IsProcessRunning(const QString& exeName, const QString& procRoot) {
    return !FindProcesses(exeName, procRoot).isEmpty();
}

}  // namespace platform
