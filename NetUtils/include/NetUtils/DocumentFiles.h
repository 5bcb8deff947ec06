// Loading and saving the server's XML documents (settings, resource lists, queue documents)
// so that a crash or a damaged file never loses the last good copy.
//
// Saving keeps the documents' ".bak" protocol: the current document becomes the backup, the
// new text replaces the document atomically, and the backup is removed. Loading prefers
// a backup that parses, else the main document; a file that does not parse is renamed
// "<name>.corrupt-<yyyyMMddhhmmss>" and reported, never deleted or overwritten; so is one that
// is no regular file or is larger than its kind of document may be, without being read.
// None of these functions log: they return what happened and the caller writes its log.
//
// Each comes in two forms: the documents named by an opened folder and plain entry names
// (FolderHandle), where nothing is done through a link in an entry's place (a link where a
// document belongs is set aside like any other file that is no document, never followed), or
// by paths, whose folder is opened as open(2) finds it and whose final link is followed when
// read. A document's backup lies in the document's folder.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

#include "NetUtils/AtomicWrite.h"

class FolderHandle;

// Parses the bytes of a document; returns false (with a reason in *error) when they are not a
// usable document. Keeps whatever it parsed in its own captured state.
using DocumentParser = std::function<bool(const QByteArray& bytes, QString* error)>;

struct DocumentLoad {
    enum class Source { None, Main, Backup };
    Source source = Source::None;  // which file parsed; None when neither exists or parses
    QString loadedPath;            // that file's path
    bool backupFound = false;      // a backup existed at load time (it may have been set aside)
    QStringList errors;            // one line per file that could not be read or was set aside
};

// Whether anything is at path, the path itself not followed: a symbolic link that leads into a
// loop or to nothing is there too, and must be reported rather than taken for "no document".
bool SomethingAt(const QString& path);
bool SomethingAt(const FolderHandle& folder, const QString& name);

// Loads mainPath, or backupPath first when that is not empty and something is at that path (a
// symbolic link counts, whatever it leads to). Only a regular file of at most maxBytes is read
// (ReadRegularFile). Files that exist but are not such a file (a loop of symbolic links among
// them) or do not parse are set aside with SetAsideCorruptFile; one that cannot be opened (a
// link to nothing among them) is only reported. A backup that parsed is left in place: the
// caller removes it once it has saved the document again.
DocumentLoad LoadDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                    qint64 maxBytes, const DocumentParser& parse);
// The same below an opened folder (backupName empty: no backup).
DocumentLoad LoadDocumentWithBackup(const FolderHandle& folder, const QString& mainName,
                                    const QString& backupName, qint64 maxBytes,
                                    const DocumentParser& parse);

// Renames path to "<path>.corrupt-<yyyyMMddhhmmss>" (local time); when that name is taken a
// "-2", "-3", ... follows. Never replaces an existing file. Returns the new path in *newPath.
FileResult SetAsideCorruptFile(const QString& path, QString* newPath = nullptr);
FileResult SetAsideCorruptFile(const FolderHandle& folder, const QString& name,
                               QString* newPath = nullptr);

// Saves bytes as mainPath with the backup protocol described above. A backup that already
// exists (left by a crash, and loaded by LoadDocumentWithBackup) is kept as the fallback
// instead of being replaced by a possibly damaged document; otherwise the current document
// becomes the backup: a hard link to it (the document is only ever replaced by a rename, so the
// link keeps the old bytes), or an atomic copy where the file system has no hard links. The backup is removed once the new document is in place.
// On failure the document or its backup is still readable and the error names the failed step.
FileResult SaveDocumentWithBackup(const QString& mainPath, const QString& backupPath,
                                  const QByteArray& bytes);
FileResult SaveDocumentWithBackup(const FolderHandle& folder, const QString& mainName,
                                  const QString& backupName, const QByteArray& bytes);
