#include "NetUtils/DocumentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NetUtils/GroupCommit.h"
#include "NetUtils/ReadRegularFile.h"

namespace {

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Tries one file; a file that cannot be read as a document (not a regular file, past the
// cap, or not parsing) is set aside, and both facts are recorded. One that merely cannot be
// opened now (permissions, I/O error) is reported and left where it is.
bool TryLoad(const QString& path, qint64 maxBytes, const DocumentParser& parse,
             DocumentLoad* load) {
    QByteArray bytes;
    const FileRead read = ReadRegularFile(path, maxBytes, &bytes);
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
    const FileResult aside = SetAsideCorruptFile(path, &asidePath);
    if (aside) {
        load->errors << QStringLiteral("%1; kept as %2").arg(fault, asidePath);
    } else {
        load->errors << QStringLiteral("%1; %2").arg(fault, aside.error);
    }
    return false;
}

}  // namespace

FileResult SetAsideCorruptFile(const QString& path, QString* newPath) {
    const QString stem = path + QStringLiteral(".corrupt-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n < 1000; ++n) {
        const QString candidate = n == 1 ? stem : stem + QStringLiteral("-%1").arg(n);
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

bool SomethingAt(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

DocumentLoad LoadDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                    qint64 maxBytes, const DocumentParser& parse) {
    DocumentLoad load;
    if (!backupPath.isEmpty() && SomethingAt(backupPath)) {
        load.backupFound = true;
        if (TryLoad(backupPath, maxBytes, parse, &load)) {
            load.source = DocumentLoad::Source::Backup;
            load.loadedPath = backupPath;
            return load;
        }
    }
    if (SomethingAt(mainPath) && TryLoad(mainPath, maxBytes, parse, &load)) {
        load.source = DocumentLoad::Source::Main;
        load.loadedPath = mainPath;
    }
    return load;
}

FileResult SaveDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                  const QByteArray& bytes) {
    // A backup that is already there is the document a crash interrupted the saving of, and
    // the one the last load used (a backup that does not parse was set aside by that load):
    // it stays the fallback until the new document is in place. Otherwise the current
    // document becomes the backup. The commit does the steps and flushes their folder once.
    return GroupCommit::Instance().SaveDocument(mainPath, backupPath, bytes);
}
