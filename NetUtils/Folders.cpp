#include "NetUtils/Folders.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

const char kServerApplicationName[] = "Tessaril Network Rendering Server";
const char kOrganisationName[] = "Fernhollows";

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
// What group and others may do in a folder of the server's user: nothing.
constexpr mode_t kGroupAndOtherBits = 0077;
constexpr uid_t kRootUid = 0;
// The folders of a walk are opened O_PATH: a folder on the way need only be passable (search
// permission), as for a lookup of the path, not readable; fstat and the *at calls work on such
// a descriptor.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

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

// The refusal of the folder a path leads to, or an empty result when it passes.
FileResult CheckFinal(const QString& path, const struct stat& folder, FolderOthers others) {
    const uid_t self = ::geteuid();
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
    return FileResult::Success();
}

// A folder on the way: the folder the walk has opened so far.
struct Step {
    int fd = -1;
    QString path;
    // Checked as a folder on the way (it holds the next one).
    bool checked = false;
    // Others may write it, but it is root's and sticky (/tmp): what it holds counts only when
    // it is this user's own.
    bool sharedSticky = false;
    bool inSharedSticky = false;  // it is held by such a folder
};

// Walks a path from "/" a folder at a time, each opened below the one before without following
// a link and checked on its descriptor (see OpenOwnFolder). Owns the descriptors it opened.
class PathWalk {
public:
    // goal: what the walk leads to, for messages (target itself, or a file in it).
    PathWalk(QString target, bool create, QString goal = QString())
        : m_target(std::move(target)),
          m_goal(goal.isEmpty() ? m_target : std::move(goal)),
          m_create(create) {}
    ~PathWalk() {
        for (const Step& step : m_steps) ::close(step.fd);
    }
    PathWalk(const PathWalk&) = delete;
    PathWalk& operator=(const PathWalk&) = delete;

    FileResult Run(FolderOthers others, FolderHandle* out);
    // Run, with the target checked as one more folder on the way (to a file of this user's in
    // it) instead of as a folder of this user's own.
    FileResult RunToFileFolder(FolderHandle* out);

private:
    // At most this many links are followed on the way (the kernel's own limit).
    static constexpr int kMaxLinks = 40;

    FileResult OpenRoot();
    // Handles one name below the last step, which is checked as a folder on the way first: a
    // link is read into m_pending, a folder is opened and becomes the last step.
    FileResult Enter(const QByteArray& name);
    FileResult FollowLink(const QString& path, const struct stat& link, const QByteArray& name);
    // The checks of a folder above the target (the last step); marks it checked.
    FileResult CheckOnTheWay();
    // Prepends the components of a path to what is still to walk.
    void Queue(const QByteArray& path);
    void Pop();

    // Walks to the target and leaves it as the last step.
    FileResult WalkAll();
    // Hands the last step over as *out, opened again for reading through its descriptor (the
    // same folder), so that it can be listed, flushed and narrowed. With passOnly, a folder this
    // user may only pass through is handed over as it was opened (for its entries only).
    FileResult TakeLast(FolderHandle* out, bool passOnly);

    const QString m_target;
    const QString m_goal;
    const bool m_create;
    const uid_t m_self = ::geteuid();
    std::vector<Step> m_steps;
    std::vector<QByteArray> m_pending;  // names still to walk, the next one last
    int m_links = 0;
};

FileResult PathWalk::WalkAll() {
    FileResult opened = OpenRoot();
    if (!opened) return opened;
    Queue(QFile::encodeName(m_target));
    while (!m_pending.empty()) {
        const QByteArray name = m_pending.back();
        m_pending.pop_back();
        if (name.isEmpty() || name == ".") continue;
        if (name == "..") {
            Pop();
            continue;
        }
        opened = Enter(name);
        if (!opened) return opened;
    }
    return FileResult::Success();
}

FileResult PathWalk::TakeLast(FolderHandle* out, bool passOnly) {
    const int step = m_steps.back().fd;
    int fd = ::openat(step, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && !(passOnly && errno == EACCES)) return NotExamined(m_target);
    m_steps.pop_back();
    if (fd < 0) {
        fd = step;
    } else {
        ::close(step);
    }
    *out = FolderHandle::Adopt(fd, m_target);
    return FileResult::Success();
}

FileResult PathWalk::Run(FolderOthers others, FolderHandle* out) {
    const FileResult walked = WalkAll();
    if (!walked) return walked;
    struct stat folder {};
    if (::fstat(m_steps.back().fd, &folder) != 0) return NotExamined(m_target);
    const FileResult final = CheckFinal(m_target, folder, others);
    if (!final) return final;
    return TakeLast(out, false);
}

FileResult PathWalk::RunToFileFolder(FolderHandle* out) {
    const FileResult walked = WalkAll();
    if (!walked) return walked;
    if (!m_steps.back().checked) {
        const FileResult onTheWay = CheckOnTheWay();
        if (!onTheWay) return onTheWay;
    }
    return TakeLast(out, true);
}

FileResult PathWalk::OpenRoot() {
    const int fd = ::open("/", kStepFlags);
    if (fd < 0) return NotExamined(QStringLiteral("/"));
    m_steps.push_back(Step{fd, QStringLiteral("/")});
    return FileResult::Success();
}

void PathWalk::Queue(const QByteArray& path) {
    const QList<QByteArray> names = path.split('/');
    for (auto it = names.crbegin(); it != names.crend(); ++it) m_pending.push_back(*it);
}

void PathWalk::Pop() {
    if (m_steps.size() <= 1) return;  // ".." of "/" is "/"
    ::close(m_steps.back().fd);
    m_steps.pop_back();
}

FileResult PathWalk::Enter(const QByteArray& name) {
    if (!m_steps.back().checked) {
        const FileResult onTheWay = CheckOnTheWay();
        if (!onTheWay) return onTheWay;
    }
    const Step& parent = m_steps.back();
    const QString path = parent.path == QLatin1String("/")
                             ? QLatin1Char('/') + QFile::decodeName(name)
                             : parent.path + QLatin1Char('/') + QFile::decodeName(name);
    struct stat entry {};
    if (::fstatat(parent.fd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !m_create) return NotExamined(path);
        if (::mkdirat(parent.fd, name.constData(), kPrivateFolderMode) != 0 && errno != EEXIST) {
            const int cause = errno;
            FileResult failed = FileResult::Failure(
                QStringLiteral("cannot create the folder %1: %2").arg(path, ErrnoText(cause)));
            errno = cause;
            return failed;
        }
    } else if (S_ISLNK(entry.st_mode)) {
        return FollowLink(path, entry, name);
    } else if (!S_ISDIR(entry.st_mode)) {
        errno = EEXIST;
        return FileResult::Failure(
            QStringLiteral("cannot create the folder %1: %2").arg(path, ErrnoText(EEXIST)));
    }
    // What was examined above may be swapped for a link before this open: O_NOFOLLOW makes
    // that fail, and the checks below look at what was opened, not at the name.
    const int fd = ::openat(parent.fd, name.constData(), kStepFlags | O_NOFOLLOW);
    if (fd < 0) {
        // With O_DIRECTORY a link reports ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR)
            return Refused(QStringLiteral("the folder %1 was replaced by something else (a "
                                          "symbolic link?) while it was being checked")
                               .arg(path));
        return NotExamined(path);
    }
    const bool inSharedSticky = parent.sharedSticky;
    m_steps.push_back(Step{fd, path});
    m_steps.back().inSharedSticky = inSharedSticky;
    return FileResult::Success();
}

FileResult PathWalk::FollowLink(const QString& path, const struct stat& link,
                                const QByteArray& name) {
    const Step& parent = m_steps.back();
    // Nobody else may change a link of root's or this user's in a folder that passed (in a
    // sticky one, others may not replace what is not theirs).
    if (link.st_uid != m_self && link.st_uid != kRootUid) {
        return Refused(QStringLiteral("%1 is a symbolic link made by %2, who could point it "
                                      "elsewhere at any time; only a link made by %3, the user "
                                      "this program runs as, or by root is followed. Remove the "
                                      "link and put a folder of %3 in its place.")
                           .arg(path, UserText(link.st_uid), UserText(m_self)));
    }
    if (++m_links > kMaxLinks) {
        errno = ELOOP;
        return NotExamined(path);
    }
    QByteArray target(static_cast<qsizetype>(PATH_MAX), '\0');
    const ssize_t size = ::readlinkat(parent.fd, name.constData(), target.data(), PATH_MAX);
    if (size < 0) return NotExamined(path);
    target.truncate(size);
    if (target.startsWith('/')) {
        while (m_steps.size() > 1) Pop();
    }
    Queue(target);
    return FileResult::Success();
}

FileResult PathWalk::CheckOnTheWay() {
    Step& step = m_steps.back();
    struct stat folder {};
    if (::fstat(step.fd, &folder) != 0) return NotExamined(step.path);
    const uid_t owner = folder.st_uid;
    if (step.inSharedSticky && owner != m_self) {
        const QString parent = QFileInfo(step.path).path();
        return Refused(
            QStringLiteral("the folder %1 on the way to %2 is in %3, which everybody may "
                           "write, and belongs to %4 with mode %5, not to %6, the user this "
                           "program runs as: that user could rename or replace it. Use a "
                           "folder of %6 there, or one outside %3.")
                .arg(step.path, m_goal, parent, UserText(owner), ModeText(folder.st_mode),
                     UserText(m_self)));
    }
    if (owner != m_self && owner != kRootUid) {
        return Refused(
            QStringLiteral("the folder %1 on the way to %2 belongs to %3 with mode %4: that "
                           "user could rename or replace the folders below it. Every folder "
                           "on the way must belong to root or to %5, the user this program "
                           "runs as, and nobody else may write it. Choose a folder elsewhere, "
                           "or give this one to root: chown root '%1'; chmod go-w '%1'.")
                .arg(step.path, m_goal, UserText(owner), ModeText(folder.st_mode),
                     UserText(m_self)));
    }
    const bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // /tmp: others may add entries, but may not move or remove those of this user.
    const bool sticky = owner == kRootUid && (folder.st_mode & S_ISVTX) != 0;
    if (othersWrite && !sticky) {
        return Refused(QStringLiteral("the folder %1 on the way to %2, of %3 with mode %4, may "
                                      "be written by group or others, who could rename or "
                                      "replace the folders below it. Take that away: chmod go-w "
                                      "'%1'.")
                           .arg(step.path, m_goal, UserText(owner), ModeText(folder.st_mode)));
    }
    step.sharedSticky = othersWrite;
    step.checked = true;
    return FileResult::Success();
}

}  // namespace

QString DescribeUser(uid_t uid) {
    return UserText(uid);
}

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

FileResult OpenOwnFolder(const QString& path, FolderOthers others, bool create, FolderHandle* out) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    PathWalk walk(absolute, create);
    FolderHandle opened;
    const FileResult result = walk.Run(others, &opened);
    if (result) *out = opened;
    return result;
}

FileResult OpenFolderOfOwnFile(const QString& filePath, bool create, FolderHandle* out,
                               QString* name) {
    const QString absolute = QDir::cleanPath(QDir(filePath).absolutePath());
    const QFileInfo file(absolute);
    if (file.fileName().isEmpty()) {
        errno = EISDIR;
        return FileResult::Failure(QStringLiteral("%1 names no file").arg(filePath));
    }
    PathWalk walk(file.path(), create, absolute);
    FolderHandle opened;
    const FileResult result = walk.RunToFileFolder(&opened);
    if (!result) return result;
    *out = opened;
    *name = file.fileName();
    return result;
}

FileResult CheckOwnFolder(const QString& path, FolderOthers others) {
    FolderHandle folder;
    return OpenOwnFolder(path, others, false, &folder);
}

FileResult PrepareServerWorkingFolder(const QString& path, QString* narrowed, FolderHandle* out) {
    if (narrowed) narrowed->clear();
    FolderHandle opened;
    const FileResult checked = OpenOwnFolder(path, FolderOthers::MayNotWrite, true, &opened);
    if (!checked) return checked;
    struct stat folder {};
    if (!opened.Stat(&folder)) return NotExamined(path);
    if ((folder.st_mode & kGroupAndOtherBits) != 0) {
        const mode_t before = folder.st_mode & 07777;
        const mode_t after = before & ~kGroupAndOtherBits;
        // On the descriptor: the folder that was checked, whatever is at its name by now.
        if (::fchmod(opened.Fd(), after) != 0) {
            const int cause = errno;
            FileResult failed = FileResult::Failure(
                QStringLiteral("cannot take the access of group and others away from the "
                               "folder %1 (mode %2): %3")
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
    }
    if (out) *out = opened;
    return checked;
}
