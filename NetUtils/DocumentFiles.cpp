#include "NetUtils/DocumentFiles.h"

#include "NetUtils/GroupCommit.h"

#include <fcntl.h>

#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Reads a whole file; false with a reason when it cannot be opened or read.
bool ReadFile(const QString& path, QByteArray* bytes, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Tries one file; on a parse failure sets it aside and records both facts.
bool TryLoad(const QString& path, const DocumentParser& parse, DocumentLoad* load) {
    QByteArray bytes;
    QString why;
    if (!ReadFile(path, &bytes, &why)) {
        load->errors << why;
        return false;
    }
    if (parse(bytes, &why)) return true;
    QString asidePath;
    const FileResult aside = SetAsideCorruptFile(path, &asidePath);
    if (aside) {
        load->errors << QStringLiteral("%1 does not parse (%2); kept as %3")
                            .arg(path, why.isEmpty() ? QStringLiteral("no document") : why,
                                 asidePath);
    } else {
        load->errors << QStringLiteral("%1 does not parse (%2); %3").arg(path, why, aside.error);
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

DocumentLoad LoadDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                    const DocumentParser& parse) {
    DocumentLoad load;
    if (!backupPath.isEmpty() && QFile::exists(backupPath)) {
        load.backupFound = true;
        if (TryLoad(backupPath, parse, &load)) {
            load.source = DocumentLoad::Source::Backup;
            load.loadedPath = backupPath;
            return load;
        }
    }
    if (QFile::exists(mainPath) && TryLoad(mainPath, parse, &load)) {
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
