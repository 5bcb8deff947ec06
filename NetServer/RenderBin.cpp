#include "NetServer/RenderBin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/StoreFiles.h"
#include "NetUtils/Folders.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/NameCharacters.h"
#include "NetUtils/StagedFile.h"

namespace {
const QString kSource = QStringLiteral("RenderBin");
// Folders whose name numbers are remembered; past it the memory starts afresh.
constexpr int kRememberedFolders = 64;
// Names a store tries before it gives up.
constexpr int kMaxNameAttempts = 100000;

// One read of the folder (through its descriptor): for every name, the number after the
// highest one present. A file "x" makes "x" itself taken (next 2); a file "x (7).png" also
// makes 8 next for "x.png".
QHash<QString, int> ReadNextNumbers(const FolderHandle& folder) {
    QHash<QString, int> next;
    // A descriptor of its own: reading moves its position, which the handle's must keep.
    const int fd = ::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!entries) {
        if (fd >= 0) ::close(fd);
        return next;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const QString fileName = QFile::decodeName(entry->d_name);
        if (fileName == QLatin1String(".") || fileName == QLatin1String("..")) continue;
        int& self = next[fileName];
        self = std::max(self, 2);
        QString name;
        int number = 0;
        if (RenderBin::ParseNumberedName(fileName, &name, &number)) {
            int& family = next[name];
            family = std::max(family, number + 1);
        }
    }
    ::closedir(entries);
    return next;
}

// True when the folder holds an entry of that name (a link counts; it is not followed).
bool Holds(const FolderHandle& folder, const QString& name) {
    struct stat entry {};
    return ::fstatat(folder.Fd(), QFile::encodeName(name).constData(), &entry,
                     AT_SYMLINK_NOFOLLOW) == 0;
}

// The whole way to a folder meant as the bin, checked without making anything: a refusal, or
// success (also for a folder still missing below folders that passed: it is made, and
// checked again, at its first use).
FileResult CheckWay(const QString& bin) {
    FolderHandle opened;
    const FileResult checked = OpenOwnFolder(bin, FolderOthers::GroupMayWrite, false, &opened);
    if (!checked && errno == ENOENT) return FileResult::Success();
    return checked;
}
}  // namespace

RenderBin::RenderBin() : RenderBin(ServerSettings::Instance()->RenderBinFolder()) {}

RenderBin::RenderBin(const QString& configuredFolder)
    : path(configuredFolder.isEmpty() ? DefaultFolder() : configuredFolder) {}

RenderBin::~RenderBin() = default;

QString RenderBin::DefaultFolder() {
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty()) pictures = QDir::homePath() + QStringLiteral("/Pictures");
    return pictures + QStringLiteral("/RenderBin");
}

QString RenderBin::Path() const {
    QMutexLocker lock(&m_lock);
    return path;
}

FileResult RenderBin::SetPath(const QString& folder) {
    const FileResult checked = CheckWay(folder);
    if (!checked) return checked;
    QMutexLocker lock(&m_lock);
    path = folder;
    return checked;
}

FileResult RenderBin::CheckPath() {
    const QString bin = Path();
    const FileResult checked = CheckWay(bin);
    if (!checked) {
        LogMessage(LM_ERROR, kSource,
                   QStringLiteral("Render bin %1 not used; results stay in the session store "
                                  "only until it is put right: %2")
                       .arg(bin, checked.error));
    }
    return checked;
}

QString RenderBin::CurrentFolder() const {
    QMutexLocker lock(&m_lock);
    return currentFolder;
}

QString RenderBin::NumberedName(const QString& name, int n) {
    if (n <= 1) return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString counter = QStringLiteral(" (%1)").arg(n);
    if (dot < 0) return name + counter;
    return name.left(dot) + counter + name.mid(dot);
}

bool RenderBin::ParseNumberedName(const QString& fileName, QString* name, int* number) {
    // The counter stands before the last dot, whose extension has no dot of its own.
    static const QRegularExpression kNumbered(
        QStringLiteral("^(.*) \\(([0-9]{1,9})\\)(\\.[^.]*)?$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = kNumbered.match(fileName);
    if (!match.hasMatch()) return false;
    const int n = match.captured(2).toInt();
    if (n < 2) return false;
    *name = match.captured(1) + match.captured(3);
    *number = n;
    return true;
}

FileResult RenderBin::OpenBin(const QString& bin, FolderHandle* out) {
    FolderHandle known;
    mode_t mode = 0;
    uid_t owner = 0;
    {
        QMutexLocker lock(&m_lock);
        if (m_binPath == bin) {
            known = m_bin;
            mode = m_binMode;
            owner = m_binOwner;
        }
    }
    // The folder opened before stays the bin while it is still there and nobody changed its
    // owner or mode; otherwise the whole way is checked (and a removed bin made) again.
    struct stat status {};
    if (known.IsOpen() && known.Stat(&status) && status.st_nlink > 0 && status.st_uid == owner &&
        (status.st_mode & 07777) == mode) {
        *out = known;
        return FileResult::Success();
    }
    FolderHandle opened;
    const FileResult usable = OpenOwnFolder(bin, FolderOthers::GroupMayWrite, true, &opened);
    if (usable && !opened.Stat(&status)) {
        return FileResult::Failure(QStringLiteral("cannot examine the render bin %1: %2")
                                       .arg(bin, QString::fromLocal8Bit(std::strerror(errno))));
    }
    QMutexLocker lock(&m_lock);
    m_bin = usable ? opened : FolderHandle();
    m_binPath = usable ? bin : QString();
    m_binMode = status.st_mode & 07777;
    m_binOwner = status.st_uid;
    if (usable) *out = opened;
    return usable;
}

FileResult RenderBin::OpenTarget(const FolderHandle& bin, const QString& subFolder,
                                 FolderHandle* out) {
    if (subFolder.isEmpty()) {
        *out = bin;
        return FileResult::Success();
    }
    return bin.OpenFolder(subFolder, true, out);
}

RenderBin::FolderId RenderBin::IdOf(const FolderHandle& folder) {
    struct stat status {};
    if (!folder.Stat(&status)) return FolderId(0, 0);
    return FolderId(quint64(status.st_dev), quint64(status.st_ino));
}

int RenderBin::FirstNumber(const FolderHandle& folder, const QString& fileName) {
    const FolderId id = IdOf(folder);
    QString witness;
    {
        QMutexLocker lock(&m_lock);
        const auto known = m_numbers.constFind(id);
        if (known == m_numbers.constEnd()) return 1;
        witness = known->witness;
    }
    // A folder emptied since it was read starts afresh: its numbers are gone.
    const bool current = Holds(folder, witness);
    QMutexLocker lock(&m_lock);
    const auto known = m_numbers.constFind(id);
    if (!current || known == m_numbers.constEnd()) {
        m_numbers.remove(id);
        return 1;
    }
    return known->next.value(fileName, 1);
}

int RenderBin::NumberAfterTaken(const FolderHandle& folder, const QString& fileName, int taken) {
    const FolderId id = IdOf(folder);
    {
        QMutexLocker lock(&m_lock);
        auto known = m_numbers.find(id);
        if (known != m_numbers.end()) {
            int& next = known->next[fileName];
            next = std::max(next, taken + 1);
            return next;
        }
    }
    // Read without the lock; a store racing with this read is caught by the atomic claim.
    FolderNumbers numbers;
    numbers.witness = NumberedName(fileName, taken);
    numbers.next = ReadNextNumbers(folder);
    int& next = numbers.next[fileName];
    next = std::max(next, taken + 1);
    const int result = next;
    QMutexLocker lock(&m_lock);
    if (m_numbers.size() >= kRememberedFolders && !m_numbers.contains(id)) m_numbers.clear();
    m_numbers.insert(id, std::move(numbers));
    return result;
}

void RenderBin::RememberUsed(const FolderHandle& folder, const QString& fileName, int used) {
    const FolderId id = IdOf(folder);
    QMutexLocker lock(&m_lock);
    auto known = m_numbers.find(id);
    if (known == m_numbers.end()) return;  // nothing known of the folder yet: nothing to add
    int& next = known->next[fileName];
    next = std::max(next, used + 1);
    known->witness = NumberedName(fileName, used);
}

QString RenderBin::UniqueFileName(const QString& name) const {
    FolderHandle folder;
    {
        QMutexLocker lock(&m_lock);
        folder = m_current;
    }
    if (!folder.IsOpen()) return name;
    for (int n = 1;; ++n) {
        const QString candidate = NumberedName(name, n);
        if (!Holds(folder, candidate)) return candidate;
    }
}

FileResult RenderBin::Store(const QString& subFolder, const QString& fileName, const void* data,
                            std::size_t size, QString* storedPath) {
    return StoreFilled(
        subFolder, fileName,
        [data, size](const FolderHandle& folder, const QString& forName) {
            return StagedFile::Write(folder, forName, static_cast<const char*>(data), size);
        },
        storedPath);
}

FileResult RenderBin::StoreCopy(const QString& subFolder, const QString& fileName, int sourceFd,
                                QString* storedPath) {
    return StoreFilled(
        subFolder, fileName,
        [sourceFd](const FolderHandle& folder, const QString& forName) {
            return StagedFile::Copy(folder, forName, sourceFd);
        },
        storedPath);
}

FileResult RenderBin::StoreFilled(const QString& subFolder, const QString& fileName,
                                  const Filler& fill, QString* storedPath) {
    QString problem;
    if (!IsSafeFileName(fileName, &problem) ||
        (!subFolder.isEmpty() && !IsSafeFileName(subFolder, &problem))) {
        const QString why = QStringLiteral(
                                "Result '%1' in folder '%2' not copied to the render bin: not "
                                "a plain file or folder name (%3)")
                                .arg(WithUnsafeCharactersShown(fileName),
                                     WithUnsafeCharactersShown(subFolder), problem);
        LogMessage(LM_WARNING, kSource, why);
        return FileResult::Failure(why);
    }
    FolderHandle bin;
    FolderHandle target;
    FileResult usable = OpenBin(QDir::cleanPath(QDir(Path()).absolutePath()), &bin);
    if (usable) usable = OpenTarget(bin, subFolder, &target);
    if (!usable) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Result not copied: ") + usable.error);
        return usable;
    }
    {
        QMutexLocker lock(&m_lock);
        currentFolder = target.Path();
        m_current = target;
    }
    int number = FirstNumber(target, fileName);
    QString chosen;
    // CreateNew waits for the commit, so the names it asks for may use what this frame holds.
    const FileResult written = GroupCommit::Instance().CreateNew(
        target,
        [&](int attempt) {
            if (attempt > 1) number = NumberAfterTaken(target, fileName, number);
            return NumberedName(fileName, number);
        },
        fill(target, NumberedName(fileName, number)), kMaxNameAttempts, &chosen);
    if (!written) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Result not copied: ") + written.error);
        return written;
    }
    RememberUsed(target, fileName, number);
    if (storedPath) *storedPath = target.PathOf(chosen);
    return written;
}
