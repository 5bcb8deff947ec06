// FolderNewFile: a new file made below an opened folder (FolderHandle) under the first free
// name of a series, without ever going through a path: the bytes go to a temporary file made
// in the folder's descriptor (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), which is flushed to the
// disk and then given its name in that same folder with renameat2(RENAME_NOREPLACE) (linkat
// where the file system lacks it); the folder is flushed last. No existing entry is ever
// opened, replaced or followed, so a link or a file somebody else put at one of these names
// changes nothing but the name chosen, and the name appears with the complete content or not
// at all. A failed step, or an object dropped before Publish, leaves nothing behind.
//
// Move-only; one thread at a time. The folder handle is shared, so the folder stays open for
// as long as the object lives.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

class FolderNewFile {
public:
    FolderNewFile() = default;
    ~FolderNewFile();
    FolderNewFile(FolderNewFile&& other) noexcept;
    FolderNewFile& operator=(FolderNewFile&& other) noexcept;
    FolderNewFile(const FolderNewFile&) = delete;
    FolderNewFile& operator=(const FolderNewFile&) = delete;

    // An empty temporary file in folder, named after forName (".<forName>.tmp-XXXXXX").
    static FolderNewFile Open(const FolderHandle& folder, const QString& forName);

    // Appends the bytes (after a failure: nothing, and the failure stays).
    const FileResult& Append(const char* data, std::size_t size);
    // Appends everything sourceFd reads from its start (the kernel copies; the bytes do not
    // pass through this process's memory). The descriptor stays the caller's.
    const FileResult& CopyFrom(int sourceFd);

    // Flushes the bytes, names the file with the first free name of nameFor(1), nameFor(2), ...
    // (at most maxAttempts; names must be plain) and flushes the folder; *chosen gets the name.
    // After a failure, or when no name was free, the temporary file is gone.
    FileResult Publish(const std::function<QString(int attempt)>& nameFor, int maxAttempts,
                       QString* chosen);

    const FileResult& Status() const { return m_status; }

private:
    void Fail(const QString& step, int error);
    // Closes and removes the temporary file (when there is one).
    void Discard();
    // Gives the temporary file the name when it is free: 0, or -1 with errno (EEXIST: taken).
    int TakeName(const QByteArray& name);

    FolderHandle m_folder;
    QByteArray m_temporary;  // the temporary file's name in m_folder; empty when none is left
    QString m_forName;       // the name the file is for, in messages
    int m_fd = -1;
    FileResult m_status = FileResult::Failure(QStringLiteral("nothing staged"));
};
