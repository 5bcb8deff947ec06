#include "NodeRenderer/Workspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include "fhnr/Uuid.h"

namespace noderenderer {
namespace {

const QString kLockSuffix = QStringLiteral(".lock");

QString LockPath(const QString& workspace, const QString& sessionName) {
    return QDir(workspace).filePath(sessionName + kLockSuffix);
}

}  // namespace

bool IsSessionFolderName(const QString& name) {
    const fhnr::Uuid id = fhnr::Uuid::fromString(name);
    return !id.isNull() && id.toString() == name;
}

std::unique_ptr<QLockFile> LockSessionFolder(const QString& workspace, const QString& sessionName) {
    auto lock = std::make_unique<QLockFile>(LockPath(workspace, sessionName));
    // A session lasts as long as it likes: only a dead holder makes a lock stale, never age.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) return nullptr;
    return lock;
}

bool RemoveTree(const QString& folder) {
    const QFileInfo top(folder);
    // A link is removed as a link: its target is not ours.
    if (top.isSymLink() || !top.isDir()) return QFile::remove(folder);
    bool removedAll = true;
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            removedAll = RemoveTree(entry.filePath()) && removedAll;
        else
            removedAll = QFile::remove(entry.filePath()) && removedAll;
    }
    return QDir().rmdir(folder) && removedAll;
}

int SweepWorkspace(const QString& workspace, const QString& keepSessionName) {
    if (workspace.isEmpty()) return 0;
    const QDir dir(workspace);
    if (!dir.exists()) return 0;
    int removed = 0;
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                    QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!IsSessionFolderName(name) || name == keepSessionName) continue;
        // Taking the lock proves that no live worker uses the folder; it is released (and its
        // file removed) once the folder is gone.
        const std::unique_ptr<QLockFile> lock = LockSessionFolder(workspace, name);
        if (!lock) continue;
        if (RemoveTree(entry.filePath())) ++removed;
    }
    // Lock files of folders that are gone already (a worker killed between the two).
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!name.endsWith(kLockSuffix)) continue;
        const QString session = name.chopped(kLockSuffix.size());
        if (!IsSessionFolderName(session) || session == keepSessionName) continue;
        if (QFileInfo::exists(dir.filePath(session))) continue;
        LockSessionFolder(workspace, session);  // free or stale: taken and released (removed)
    }
    return removed;
}

}  // namespace noderenderer
