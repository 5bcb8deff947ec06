#include "NetServer/RenderBin.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>

#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/StoreFiles.h"
#include "NetUtils/Folders.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/NameCharacters.h"

namespace {
const QString kSource = QStringLiteral("RenderBin");
// Folders whose name numbers are remembered; past it the memory starts afresh.
constexpr int kRememberedFolders = 64;
// Names a store tries before it gives up.
constexpr int kMaxNameAttempts = 100000;

// One read of the folder: for every name, the number after the highest one present. A file
// "x" makes "x" itself taken (next 2); a file "x (7).png" also makes 8 next for "x.png".
QHash<QString, int> ReadNextNumbers(const QString& folder) {
    QHash<QString, int> next;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString fileName = it.fileName();
        int& self = next[fileName];
        self = std::max(self, 2);
        QString name;
        int number = 0;
        if (RenderBin::ParseNumberedName(fileName, &name, &number)) {
            int& family = next[name];
            family = std::max(family, number + 1);
        }
    }
    return next;
}

// True when path (an existing folder) resolves, links followed, inside the bin folder.
bool ResolvesInside(const QString& bin, const QString& path) {
    const QString canonicalBin = QFileInfo(bin).canonicalFilePath();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonicalBin.isEmpty() || canonical.isEmpty()) return false;
    return canonical == canonicalBin || canonical.startsWith(canonicalBin + QLatin1Char('/'));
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

void RenderBin::SetPath(const QString& folder) {
    QMutexLocker lock(&m_lock);
    path = folder;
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
    static const QRegularExpression kNumbered(QStringLiteral("^(.*) \\(([0-9]{1,9})\\)(\\.[^.]*)?$"),
                                              QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = kNumbered.match(fileName);
    if (!match.hasMatch()) return false;
    const int n = match.captured(2).toInt();
    if (n < 2) return false;
    *name = match.captured(1) + match.captured(3);
    *number = n;
    return true;
}

FileResult RenderBin::UsableBin(const QString& bin) {
    {
        QMutexLocker lock(&m_lock);
        if (bin == m_checkedBin) return FileResult::Success();
    }
    FileResult usable = MakePrivateFolder(bin);
    if (usable) usable = CheckOwnFolder(bin, FolderOthers::GroupMayWrite);
    if (!usable) return usable;
    QMutexLocker lock(&m_lock);
    m_checkedBin = bin;
    return usable;
}

int RenderBin::FirstNumber(const QString& folder, const QString& fileName) {
    QString witness;
    {
        QMutexLocker lock(&m_lock);
        const auto known = m_numbers.constFind(folder);
        if (known == m_numbers.constEnd()) return 1;
        witness = known->witness;
    }
    // A folder emptied or made anew since it was read starts afresh: its numbers are gone.
    const bool current = QFileInfo::exists(folder + QLatin1Char('/') + witness);
    QMutexLocker lock(&m_lock);
    const auto known = m_numbers.constFind(folder);
    if (!current || known == m_numbers.constEnd()) {
        m_numbers.remove(folder);
        return 1;
    }
    return known->next.value(fileName, 1);
}

int RenderBin::NumberAfterTaken(const QString& folder, const QString& fileName, int taken) {
    {
        QMutexLocker lock(&m_lock);
        auto known = m_numbers.find(folder);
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
    if (m_numbers.size() >= kRememberedFolders && !m_numbers.contains(folder)) m_numbers.clear();
    m_numbers.insert(folder, std::move(numbers));
    return result;
}

void RenderBin::RememberUsed(const QString& folder, const QString& fileName, int used) {
    QMutexLocker lock(&m_lock);
    auto known = m_numbers.find(folder);
    if (known == m_numbers.end()) return;  // nothing known of the folder yet: nothing to add
    int& next = known->next[fileName];
    next = std::max(next, used + 1);
    known->witness = NumberedName(fileName, used);
}

QString RenderBin::UniqueFileName(const QString& name) const {
    const QString folder = CurrentFolder();
    for (int n = 1;; ++n) {
        const QString candidate = NumberedName(name, n);
        if (!QFileInfo::exists(folder + QLatin1Char('/') + candidate)) return candidate;
    }
}

FileResult RenderBin::Store(const QString& subFolder, const QString& fileName, const void* data,
                            std::size_t size, QString* storedPath) {
    return StoreStaged(
        subFolder, fileName,
        [data, size](const QString& folder, const QString& forName) {
            return StagedFile::Write(folder, forName, static_cast<const char*>(data), size);
        },
        storedPath);
}

FileResult RenderBin::StoreCopy(const QString& subFolder, const QString& fileName, int sourceFd,
                                QString* storedPath) {
    return StoreStaged(
        subFolder, fileName,
        [sourceFd](const QString& folder, const QString& forName) {
            return StagedFile::Copy(folder, forName, sourceFd);
        },
        storedPath);
}

FileResult RenderBin::StoreStaged(const QString& subFolder, const QString& fileName,
                                  const Stager& stage, QString* storedPath) {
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
    const QString bin = QDir(Path()).absolutePath();
    const FileResult usable = UsableBin(bin);
    if (!usable) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Result not copied: ") + usable.error);
        return usable;
    }
    const QString target = subFolder.isEmpty() ? bin : bin + QLatin1Char('/') + subFolder;
    FileResult made = MakePrivateFolder(target);
    if (made && !ResolvesInside(bin, target)) {
        made = FileResult::Failure(
            QStringLiteral("the folder %1 leads outside the render bin %2").arg(target, bin));
        LogMessage(LM_WARNING, kSource, QStringLiteral("Result not copied: ") + made.error);
        return made;
    }
    if (!made) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Result not copied: ") + made.error);
        return made;
    }
    {
        QMutexLocker lock(&m_lock);
        currentFolder = target;
    }
    QString chosen;
    int number = FirstNumber(target, fileName);
    int attempted = 1;
    const FileResult written = GroupCommit::Instance().CreateNew(
        target,
        [&](int attempt) {
            if (attempt > attempted) {
                attempted = attempt;
                number = NumberAfterTaken(target, fileName, number);
            }
            return NumberedName(fileName, number);
        },
        stage(target, NumberedName(fileName, number)), kMaxNameAttempts, &chosen);
    if (!written) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Result not copied: ") + written.error);
        return written;
    }
    RememberUsed(target, fileName, number);
    if (storedPath) *storedPath = target + QLatin1Char('/') + chosen;
    return written;
}
