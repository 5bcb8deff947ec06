// StagedFile: the bytes of a file write, in a temporary file that GroupCommit later puts in
// place (it renames the temporary file, so it must lie on the target's file system).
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
#include <QString>
#include <cstddef>

#include "NetUtils/AtomicWrite.h"

class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // An empty temporary file in folder, named after forName (".<forName>.tmp-XXXXXX").
    static StagedFile Open(const QString& folder, const QString& forName);
    // Open, then the bytes, then Close.
    static StagedFile Write(const QString& folder, const QString& forName, const char* data,
                            std::size_t size);
    // Open, then everything the descriptor reads from its start, then Close. The descriptor
    // stays open and the caller's.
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

    const FileResult& Status() const { return m_status; }
    // The temporary file (empty when none is left) and how many bytes it holds.
    const QByteArray& Path() const { return m_path; }
    std::size_t Size() const { return m_size; }
    // Hands the temporary file over (GroupCommit): it is no longer removed here. Closes it
    // first when still open.
    QByteArray Release();

private:
    void Fail(const QString& step, int error);
    void Discard();
    // Asks the disk to start on the bytes appended since the last call.
    void StartWriteback();

    QByteArray m_path;
    QString m_name;  // the target's name, for messages
    int m_fd = -1;
    bool m_parked = false;  // m_fd let go of until the next Append
    std::size_t m_size = 0;
    std::size_t m_writebackFrom = 0;  // bytes before this were handed to StartWriteback
    FileResult m_status = FileResult::Failure(QStringLiteral("nothing staged"));
};
