#include "NetUtils/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <cerrno>
#include <cstring>

const char kServerApplicationName[] = "Tessaril Network Rendering Server";
const char kOrganisationName[] = "Fernhollows";

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
// What group and others may do in a folder of the server's user: nothing.
constexpr mode_t kGroupAndOtherBits = 0077;
constexpr uid_t kRootUid = 0;

// What a FolderOthers forbids, how a refusal says it and the chmod that mends it.
struct Allowance {
    mode_t forbidden;
    const char* use;
    const char* users;
    const char* fix;
};

Allowance AllowanceFor(FolderOthers others) {
    switch (others) {
        case FolderOthers::MayNotEnter:
            break;
        case FolderOthers::MayNotWrite:
            return {S_IWGRP | S_IWOTH, "written", "group or others", "go-w"};
        case FolderOthers::GroupMayWrite:
            return {S_IWOTH, "written", "others", "o-w"};
    }
    return {kGroupAndOtherBits, "listed, entered or written", "group or others", "go-rwx"};
}

QString ErrnoText(int cause) {
    return QString::fromLocal8Bit(std::strerror(cause));
}

// The account name of uid; empty for a uid without an account.
QString AccountName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

// "name (uid N)", or "uid N" for a uid without an account.
QString UserText(uid_t uid) {
    const QString name = AccountName(uid);
    if (name.isEmpty()) return QStringLiteral("uid %1").arg(uid);
    return QStringLiteral("%1 (uid %2)").arg(name).arg(uid);
}

// The user for a command line (chown): the name, or the uid when it has no account.
QString UserArgument(uid_t uid) {
    const QString name = AccountName(uid);
    return name.isEmpty() ? QString::number(uid) : name;
}

QString ModeText(mode_t mode) {
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

FileResult Refused(const QString& why) {
    errno = EACCES;
    return FileResult::Failure(why);
}

FileResult NotExamined(const QString& folder) {
    const int cause = errno;
    FileResult failed = FileResult::Failure(
        QStringLiteral("cannot examine the folder %1: %2").arg(folder, ErrnoText(cause)));
    errno = cause;
    return failed;
}

// CheckOwnFolder with the folder's status in *found on success.
FileResult CheckFolder(const QString& path, FolderOthers others, struct stat* found) {
    const QByteArray name = QFile::encodeName(path);
    const uid_t self = ::geteuid();
    struct stat entry {};
    if (::lstat(name.constData(), &entry) != 0) return NotExamined(path);
    if (S_ISLNK(entry.st_mode) && entry.st_uid != self && entry.st_uid != kRootUid) {
        return Refused(QStringLiteral("%1 is a symbolic link made by %2, who could point it "
                                      "elsewhere at any time; only a link made by %3, the user "
                                      "this program runs as, or by root is followed. Remove the "
                                      "link and put a folder of %3 in its place.")
                           .arg(path, UserText(entry.st_uid), UserText(self)));
    }
    struct stat folder {};
    if (::stat(name.constData(), &folder) != 0) return NotExamined(path);
    if (!S_ISDIR(folder.st_mode)) return Refused(QStringLiteral("%1 is not a folder").arg(path));
    const Allowance allowed = AllowanceFor(others);
    if (folder.st_uid != self) {
        return Refused(
            QStringLiteral("the folder %1 belongs to %2 with mode %3, not to %4, the user this "
                           "program runs as: that user could see, rename or replace whatever "
                           "is kept there. Remove it so that it is made anew, or give it to "
                           "%4: chown %5 '%1'; chmod %6 '%1'.")
                .arg(path, UserText(folder.st_uid), ModeText(folder.st_mode), UserText(self),
                     UserArgument(self), QLatin1String(allowed.fix)));
    }
    if ((folder.st_mode & allowed.forbidden) != 0) {
        return Refused(QStringLiteral("the folder %1 of %2 with mode %3 may be %4 by %5, who "
                                      "could then see, rename or replace whatever is kept there. "
                                      "Take that away: chmod %6 '%1'.")
                           .arg(path, UserText(folder.st_uid), ModeText(folder.st_mode),
                                QLatin1String(allowed.use), QLatin1String(allowed.users),
                                QLatin1String(allowed.fix)));
    }
    *found = folder;
    return FileResult::Success();
}

}  // namespace

QString ServerWorkingFolder() {
    const QString explicitFolder = qEnvironmentVariable("JOBHUB_WORKDIR");
    if (!explicitFolder.isEmpty()) return QDir::cleanPath(QDir(explicitFolder).absolutePath());

    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules ignore relative values.
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(dataHome + QLatin1Char('/') + QLatin1String(kOrganisationName) +
                           QLatin1Char('/') + QLatin1String(kServerApplicationName));
}

QString ExecutableFolder() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (exe.isEmpty()) return QString();
    return QFileInfo(exe).absolutePath();
}

FileResult MakePrivateFolder(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(absolute).isDir()) return FileResult::Success();
    // Each component from the top: the ones that exist stay as they are, the missing ones
    // are made private.
    int next = absolute.indexOf(QLatin1Char('/'), 1);
    for (;;) {
        const QString folder = next < 0 ? absolute : absolute.left(next);
        if (::mkdir(QFile::encodeName(folder).constData(), kPrivateFolderMode) != 0) {
            const int cause = errno;
            if (!QFileInfo(folder).isDir()) {
                const FileResult failed = FileResult::Failure(
                    QStringLiteral("cannot create the folder %1: %2")
                        .arg(folder, QString::fromLocal8Bit(std::strerror(cause))));
                errno = cause;
                return failed;
            }
        }
        if (next < 0) return FileResult::Success();
        next = absolute.indexOf(QLatin1Char('/'), next + 1);
    }
}

FileResult CheckOwnFolder(const QString& path, FolderOthers others) {
    struct stat found {};
    return CheckFolder(path, others, &found);
}

FileResult PrepareServerWorkingFolder(const QString& path, QString* narrowed) {
    if (narrowed) narrowed->clear();
    const FileResult made = MakePrivateFolder(path);
    if (!made) return made;
    struct stat folder {};
    const FileResult checked = CheckFolder(path, FolderOthers::MayNotWrite, &folder);
    if (!checked) return checked;
    if ((folder.st_mode & kGroupAndOtherBits) == 0) return checked;
    const mode_t before = folder.st_mode & 07777;
    const mode_t after = before & ~kGroupAndOtherBits;
    if (::chmod(QFile::encodeName(path).constData(), after) != 0) {
        const int cause = errno;
        FileResult failed = FileResult::Failure(
            QStringLiteral("cannot take the access of group and others away from the folder "
                           "%1 (mode %2): %3")
                .arg(path, ModeText(before), ErrnoText(cause)));
        errno = cause;
        return failed;
    }
    if (narrowed) {
        *narrowed = QStringLiteral(
                        "The working folder %1 was open to group or others (mode %2); "
                        "it is now for its owner only (mode %3).")
                        .arg(path, ModeText(before), ModeText(after));
    }
    return checked;
}
