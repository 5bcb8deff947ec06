#include "NetUtils/DocumentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NetUtils/FolderHandle.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/ReadRegularFile.h"

namespace {

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Where a document lies: below an opened folder, or at a path (read through a final link).
struct DocumentPlace {
    const FolderHandle* folder = nullptr;
    QString path;  // the path form, or the folder form's path for messages
};

FileRead ReadDocument(const DocumentPlace& place, const QString& name, qint64 maxBytes,
                      QByteArray* bytes) {
    if (place.folder) return ReadRegularFile(*place.folder, name, maxBytes, bytes);
    return ReadRegularFile(place.path, maxBytes, bytes);
}

FileResult SetAside(const DocumentPlace& place, const QString& name, QString* newPath) {
    if (place.folder) return SetAsideCorruptFile(*place.folder, name, newPath);
    return SetAsideCorruptFile(place.path, newPath);
}

// Tries one file; a file that cannot be read as a document (not a regular file, past the
// cap, or not parsing) is set aside, and both facts are recorded. One that merely cannot be
// opened now (permissions, I/O error) is reported and left where it is.
bool TryLoad(const DocumentPlace& place, const QString& name, qint64 maxBytes,
             const DocumentParser& parse, DocumentLoad* load) {
    const QString path = place.folder ? place.folder->PathOf(name) : place.path;
    QByteArray bytes;
    const FileRead read = ReadDocument(place, name, maxBytes, &bytes);
    if (!read && !read.Refused()) {
        load->errors << read.error;
        return false;
    }
    QString why;
    if (read && parse(bytes, &why)) return true;
    const QString fault = read ? QStringLiteral("%1 does not parse (%2)")
                                     .arg(path, why.isEmpty() ? QStringLiteral("no document") : why)
                               : read.error;
    QString asidePath;
    const FileResult aside = SetAside(place, name, &asidePath);
    if (aside) {
        load->errors << QStringLiteral("%1; kept as %2").arg(fault, asidePath);
    } else {
        load->errors << QStringLiteral("%1; %2").arg(fault, aside.error);
    }
    return false;
}

// The name a document is set aside under: "<name>.corrupt-<time>", then "-2", "-3", ...
QString AsideName(const QString& stem, int n) {
    return n == 1 ? stem : stem + QStringLiteral("-%1").arg(n);
}
constexpr int kAsideNameTries = 1000;

QString AsideStem(const QString& name) {
    return name + QStringLiteral(".corrupt-") +
           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
}

}  // namespace

FileResult SetAsideCorruptFile(const QString& path, QString* newPath) {
    const QString stem = AsideStem(path);
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n < kAsideNameTries; ++n) {
        const QString candidate = AsideName(stem, n);
        const QByteArray to = QFile::encodeName(candidate);
        // RENAME_NOREPLACE: a file set aside earlier in the same second is never replaced.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) ==
            0) {
            if (newPath) *newPath = candidate;
            return FileResult::Success();
        }
        if (errno != EEXIST) {
            return FileResult::Failure(QStringLiteral("cannot rename %1 to %2: %3")
                                           .arg(path, candidate, ErrnoText(errno)));
        }
    }
    return FileResult::Failure(QStringLiteral("cannot find a free name to set %1 aside").arg(path));
}

FileResult SetAsideCorruptFile(const FolderHandle& folder, const QString& name, QString* newPath) {
    const QString stem = AsideStem(name);
    for (int n = 1; n < kAsideNameTries; ++n) {
        const QString candidate = AsideName(stem, n);
        // What is at the name is moved as it is (a link as a link), never replacing anything.
        const FileResult moved = folder.Rename(name, candidate, true);
        if (moved) {
            if (newPath) *newPath = folder.PathOf(candidate);
            return moved;
        }
        if (errno != EEXIST) return moved;
    }
    return FileResult::Failure(
        QStringLiteral("cannot find a free name to set %1 aside").arg(folder.PathOf(name)));
}

bool SomethingAt(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool SomethingAt(const FolderHandle& folder, const QString& name) {
    return folder.Has(name);
}

namespace {

bool ThereAt(const DocumentPlace& place, const QString& name) {
    return place.folder ? place.folder->Has(name) : SomethingAt(place.path);
}

DocumentLoad LoadFrom(const DocumentPlace& mainPlace, const QString& mainName,
                      const DocumentPlace& backupPlace, const QString& backupName, bool withBackup,
                      qint64 maxBytes, const DocumentParser& parse) {
    DocumentLoad load;
    const auto pathOf = [](const DocumentPlace& place, const QString& name) {
        return place.folder ? place.folder->PathOf(name) : place.path;
    };
    if (withBackup && ThereAt(backupPlace, backupName)) {
        load.backupFound = true;
        if (TryLoad(backupPlace, backupName, maxBytes, parse, &load)) {
            load.source = DocumentLoad::Source::Backup;
            load.loadedPath = pathOf(backupPlace, backupName);
            return load;
        }
    }
    if (ThereAt(mainPlace, mainName) && TryLoad(mainPlace, mainName, maxBytes, parse, &load)) {
        load.source = DocumentLoad::Source::Main;
        load.loadedPath = pathOf(mainPlace, mainName);
    }
    return load;
}

}  // namespace

DocumentLoad LoadDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                    qint64 maxBytes, const DocumentParser& parse) {
    return LoadFrom(DocumentPlace{nullptr, mainPath}, QString(), DocumentPlace{nullptr, backupPath},
                    QString(), !backupPath.isEmpty(), maxBytes, parse);
}

DocumentLoad LoadDocumentWithBackup(const FolderHandle& folder, const QString& mainName,
                                    const QString& backupName, qint64 maxBytes,
                                    const DocumentParser& parse) {
    const DocumentPlace place{&folder, folder.Path()};
    return LoadFrom(place, mainName, place, backupName, !backupName.isEmpty(), maxBytes, parse);
}

FileResult SaveDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                  const QByteArray& bytes) {
    // A backup that is already there is the document a crash interrupted the saving of, and
    // the one the last load used (a backup that does not parse was set aside by that load):
    // it stays the fallback until the new document is in place. Otherwise the current
    // document becomes the backup. The commit does the steps and flushes their folder once.
    return GroupCommit::Instance().SaveDocument(mainPath, backupPath, bytes);
}

FileResult SaveDocumentWithBackup(const FolderHandle& folder, const QString& mainName,
                                  const QString& backupName, const QByteArray& bytes) {
    return GroupCommit::Instance().SaveDocument(folder, mainName, backupName, bytes);
}
