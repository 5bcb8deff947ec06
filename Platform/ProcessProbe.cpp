// Process probe over /proc. A process may end at any moment during a scan; every read that
// fails simply means "not this one".
#include "Platform/ProcessProbe.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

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

// The real user id from the "Uid:" line of the text of /proc/<pid>/status.
bool UidFromStatusText(const QByteArray& status, uid_t* uid) {
    static const QByteArray kUidField = QByteArrayLiteral("Uid:");
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith(kUidField)) continue;
        const QList<QByteArray> fields = line.mid(kUidField.size()).simplified().split(' ');
        bool ok = false;
        const qulonglong value = fields.value(0).toULongLong(&ok);
        if (!ok) return false;
        *uid = uid_t(value);
        return true;
    }
    return false;
}

bool UidFromStatus(pid_t pid, const QString& procRoot, uid_t* uid) {
    QFile file(PidPath(procRoot, pid, "status"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    return UidFromStatusText(file.readAll(), uid);
}

// The NUL-separated strings of a /proc file (cmdline, environ); the NUL that ends the last one
// adds no empty string.
QList<QByteArray> NulSeparated(QByteArray text) {
    if (text.isEmpty()) return {};
    if (text.endsWith('\0')) text.chop(1);
    return text.split('\0');
}

// The whole of the file entry below the folder descriptor; false when it cannot be read.
bool ReadEntry(int folder, const char* entry, QByteArray* text) {
    const int fd = ::openat(folder, entry, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    text->clear();
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text->append(buffer, int(got));
    }
    ::close(fd);
    return got == 0;
}

// The target of the link entry below the folder descriptor; empty when it cannot be read or
// names something that is gone (" (deleted)").
QString LinkEntry(int folder, const char* entry) {
    QByteArray target(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(folder, entry, target.data(), size_t(target.size()));
        if (length < 0) return QString();
        if (length < target.size()) {
            const QString path = QFile::decodeName(target.left(int(length)));
            return path.endsWith(kDeletedSuffix) ? QString() : path;
        }
        target.resize(target.size() * 2);
    }
}

QProcessEnvironment EnvironmentFrom(const QByteArray& environ) {
    QProcessEnvironment environment;
    for (const QByteArray& entry : NulSeparated(environ)) {
        const int equals = entry.indexOf('=');
        if (equals <= 0) continue;
        environment.insert(QString::fromLocal8Bit(entry.left(equals)),
                           QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return environment;
}

}  // namespace

bool ProcessOwner(pid_t pid, uid_t* uid, const QString& procRoot) {
    if (UidFromStatus(pid, procRoot, uid)) return true;
    // Without a readable status the owner of the process's folder is the process's user.
    const QFileInfo folder(procRoot + QLatin1Char('/') + QString::number(pid));
    if (!folder.exists()) return false;
    *uid = uid_t(folder.ownerId());
    return true;
}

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

bool ProcessCommandLine(pid_t pid, QStringList* arguments, const QString& procRoot) {
    QFile file(PidPath(procRoot, pid, "cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.readAll();
    if (text.isEmpty()) return false;
    arguments->clear();
    for (const QByteArray& argument : NulSeparated(text))
        arguments->append(QFile::decodeName(argument));
    return true;
}

bool ReadProcessStart(pid_t pid, ProcessStart* start, const QString& procRoot) {
    *start = ProcessStart();
    if (pid <= 0) return false;
    const QByteArray folderPath =
        QFile::encodeName(procRoot + QLatin1Char('/') + QString::number(pid));
    const int folder = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    QByteArray status;
    uid_t owner = 0;
    const bool own = ReadEntry(folder, "status", &status) && UidFromStatusText(status, &owner) &&
                     owner == ::getuid();
    if (own) {
        QByteArray text;
        if (ReadEntry(folder, "cmdline", &text))
            for (const QByteArray& argument : NulSeparated(text))
                start->commandLine.append(QFile::decodeName(argument));
        start->executable = LinkEntry(folder, "exe");
        start->workingDirectory = LinkEntry(folder, "cwd");
        start->environmentRead = ReadEntry(folder, "environ", &text);
        if (start->environmentRead) start->environment = EnvironmentFrom(text);
    }
    ::close(folder);
    return own;
}

bool IsProcessAlive(pid_t pid, const QString& procRoot) {
    if (pid <= 0) return false;
    const QChar state = ProcessState(pid, procRoot);
    return !state.isNull() && state != QLatin1Char('Z') && state != QLatin1Char('X');
}

QList<pid_t> FindProcesses(const QString& exeName, const QString& procRoot) {
    QList<pid_t> found;
    if (exeName.isEmpty()) return found;
    const uid_t user = ::getuid();
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qlonglong pid = entry.toLongLong(&numeric);
        if (!numeric || pid <= 0) continue;
        if (ProcessExecutableName(pid_t(pid), procRoot) != exeName) continue;
        uid_t owner = 0;
        // Other users' programs are theirs: on a shared machine they do not count as running.
        if (!ProcessOwner(pid_t(pid), &owner, procRoot) || owner != user) continue;
        if (!IsProcessAlive(pid_t(pid), procRoot)) continue;
        found.append(pid_t(pid));
    }
    return found;
}

bool IsProcessRunning(const QString& exeName, const QString& procRoot) {
    return !FindProcesses(exeName, procRoot).isEmpty();
}

}  // namespace platform
