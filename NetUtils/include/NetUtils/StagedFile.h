// StagedFile: the bytes of a file write, in a temporary file that GroupCommit later puts in
// place (it renames the temporary file, so it must lie on the target's file system).
//
// The temporary file is made, opened again and removed below an opened folder (FolderHandle)
// by its name, never through a link in its place, so it stays in the folder it was made in
// whatever is later put at that folder's name. An open again reaches only the file that was
// made (its device and inode are kept) and never waits on what else is found at its name. The
// forms that take a folder's path open that folder first, as open(2) finds it.
//
// Made at once from bytes in memory (Write), copied from an open file (Copy), or written a
// piece at a time as the bytes arrive (Open, then Append), so that a big payload never has to
// be held in memory whole. Nothing is flushed here: the commit does that (a file appended a
// piece at a time has the disk start on what has arrived, so that flush is short). A failure
// in any step is kept (Status) and carried into the commit, whose callback reports it; the
// temporary file is removed on failure and when the object goes without being handed over.
//
// Move-only; one thread at a time.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstddef>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"

class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // An empty temporary file (mode 0600) in folder, named after forName
    // (".<forName>.tmp-XXXXXX").
    static StagedFile Open(const FolderHandle& folder, const QString& forName);
    static StagedFile Open(const QString& folder, const QString& forName);
    // Open, then the bytes, then Close.
    static StagedFile Write(const FolderHandle& folder, const QString& forName, const char* data,
                            std::size_t size);
    static StagedFile Write(const QString& folder, const QString& forName, const char* data,
                            std::size_t size);
    // Open, then everything the descriptor reads from its start, then Close. The descriptor
    // stays open and the caller's.
    static StagedFile Copy(const FolderHandle& folder, const QString& forName, int sourceFd);
    static StagedFile Copy(const QString& folder, const QString& forName, int sourceFd);
    // No file, only the failure that prevented it (carried into the commit like any other).
    static StagedFile Failed(const FileResult& why);

    // Appends the bytes (after a failure: nothing, and the failure stays).
    const FileResult& Append(const char* data, std::size_t size);
    // Lets go of the descriptor until the next Append, which opens the file again: a file
    // whose bytes come slowly holds no descriptor while it waits for them.
    void Park();
    // Closes the temporary file; its bytes are complete now.
    const FileResult& Close();

    // Gives the temporary file exactly this mode (fchmod of the file itself).
    const FileResult& SetMode(mode_t mode);
    // A new read-only descriptor of the temporary file (the caller's to close), for a copy
    // made while the file waits to be put in place; -1 with errno set when there is none.
    int OpenForReading() const;

    const FileResult& Status() const { return m_status; }
    // The temporary file's path (empty when none is left), for messages, and how many bytes it
    // holds.
    QByteArray Path() const;
    std::size_t Size() const { return m_size; }

    // A temporary file handed over: its folder, its name there and the file itself, so that
    // what is opened by that name later is known to be this file.
    struct Temporary {
        FolderHandle folder;
        QByteArray name;              // empty: none
        FolderHandle::Identity file;  // device and inode
        QString Path() const { return folder.PathOf(QFile::decodeName(name)); }
    };
    // Hands the temporary file over (GroupCommit): it is no longer removed here. Closes it
    // first when still open.
    Temporary Release();

private:
    void Fail(const QString& step, int error);
    void Discard();
    // Asks the disk to start on the bytes appended since the last call.
    void StartWriteback();

    FolderHandle m_folder;
    QByteArray m_tempName;            // the temporary file's name in m_folder; empty when none
    FolderHandle::Identity m_tempId;  // the temporary file's device and inode
    QString m_name;                   // the target's path, for messages
    int m_fd = -1;
    bool m_parked = false;  // m_fd let go of until the next Append
    std::size_t m_size = 0;
    std::size_t m_writebackFrom = 0;  // bytes before this were handed to StartWriteback
    FileResult m_status = FileResult::Failure(QStringLiteral("nothing staged"));
};
