#include "NetServer/RenderBin.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>

#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/StoreFiles.h"

namespace {
const QString kSource = QStringLiteral("RenderBin");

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

QString RenderBin::UniqueFileName(const QString& name) const {
    const QString folder = CurrentFolder();
    for (int n = 1;; ++n) {
        const QString candidate = NumberedName(name, n);
        if (!QFileInfo::exists(folder + QLatin1Char('/') + candidate)) return candidate;
    }
}

FileResult RenderBin::Store(const QString& subFolder, const QString& fileName, const void* data,
                            std::size_t size, QString* storedPath) {
    if (!IsSafeFileName(fileName) || (!subFolder.isEmpty() && !IsSafeFileName(subFolder))) {
        const QString why = QStringLiteral(
                                "Result '%1' in folder '%2' not copied to the render "
                                "bin: not a plain file or folder name")
                                .arg(fileName, subFolder);
        LogMessage(LM_WARNING, kSource, why);
        return FileResult::Failure(why);
    }
    const QString bin = QDir(Path()).absolutePath();
    const QString target = subFolder.isEmpty() ? bin : bin + QLatin1Char('/') + subFolder;
    FileResult made = MakeFolder(target);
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
    const FileResult written = AtomicWriteNew(
        target, [&fileName](int attempt) { return NumberedName(fileName, attempt); },
        static_cast<const char*>(data), size, &chosen);
    if (!written) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Result not copied: ") + written.error);
        return written;
    }
    if (storedPath) *storedPath = target + QLatin1Char('/') + chosen;
    return written;
}
