// GroupCommit: makes many file writes durable with one round of syncs.
//
// A write is staged on the caller's thread: its bytes go to a temporary file next to the
// target, without a sync (or they are already in one, a StagedFile written as they arrived,
// anywhere on the target's file system). The commit thread then takes every write staged so
// far as one batch and, for the whole batch at once:
//   1. flushes the temporary files (fdatasync, issued together from a few threads, so the
//      file system joins them in one journal commit),
//   2. puts each file in place in staging order (rename over the target; a free name for a
//      new file; the backup link of a document; a document's removal),
//   3. flushes every folder touched (fsync, again issued together).
// Two threads do this: while one puts a batch in place and flushes its folders, the other
// already flushes the contents of the next batch.
// A file is therefore always either its old or its new complete content, also after a crash
// or power cut, and a write is reported done only once its folder entry is on disk. A write
// that fails in any step leaves the previous file untouched and removes its temporary file.
//
// Tickets are handed out in staging order and batches complete in that order: once ticket t
// is committed, every write staged before it is committed too (successfully or not: each
// write's own outcome goes to its callback, on the commit thread, before Wait returns).
//
// One instance serves the whole process (Instance); AtomicWrite, AtomicWriteNew and
// SaveDocumentWithBackup stage through it and wait, so writers on different threads share
// their syncs. Thread-safe; callbacks must not wait for a commit themselves.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "NetUtils/AtomicWrite.h"
#include "NetUtils/FolderHandle.h"
#include "NetUtils/StagedFile.h"

class GroupCommit {
public:
    using Ticket = std::uint64_t;
    // The outcome of one write; chosen is the file name a new file got (StageNew only).
    using Callback = std::function<void(const FileResult& result, const QString& chosen)>;
    // Whether a write was put in place (step 2), for a later write that must not be put in
    // place without it. Starts as a failure; only the commit thread sets or reads it once the
    // write is staged.
    using Placement = std::shared_ptr<FileResult>;
    static Placement NewPlacement();

    // The process's instance; its commit thread lives until the process exits.
    static GroupCommit& Instance();

    GroupCommit();
    // Commits what is staged, then stops the commit thread.
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Every write names its target by an opened folder and a plain entry name: the temporary
    // file, the rename, the backup link and the removals are all done relative to that
    // folder's descriptor, never through a link in an entry's place, and its flush is an fsync
    // of that descriptor. The forms that take a path open the target's folder first as open(2)
    // finds it (a folder that cannot be opened fails the write with that error); a document's
    // backup path names the same folder as its main path.

    // Replaces (or creates) the entry with the bytes. A replaced file keeps its mode, less
    // what the umask takes away; a new one gets 0666 minus the umask. The folder must exist.
    Ticket StageReplace(const FolderHandle& folder, const QString& name, const char* data,
                        std::size_t size, Callback done = Callback());
    Ticket StageReplace(const QString& path, const char* data, std::size_t size,
                        Callback done = Callback());
    // A new file in folder under the first free name of nameFor(1), nameFor(2), ... (at most
    // maxAttempts); never replaces an existing file.
    Ticket StageNew(const FolderHandle& folder, std::function<QString(int)> nameFor,
                    const char* data, std::size_t size, int maxAttempts,
                    Callback done = Callback());
    Ticket StageNew(const QString& folder, std::function<QString(int)> nameFor, const char* data,
                    std::size_t size, int maxAttempts, Callback done = Callback());
    // The same two with the bytes already in a temporary file (on the target's file system),
    // which the commit renames into place; a file that failed fails the write with its error.
    Ticket StageReplace(const FolderHandle& folder, const QString& name, StagedFile file,
                        Callback done = Callback());
    Ticket StageReplace(const QString& path, StagedFile file, Callback done = Callback());
    // StageReplace with the file getting exactly mode, whatever it had and whatever the umask.
    Ticket StageReplace(const FolderHandle& folder, const QString& name, StagedFile file,
                        mode_t mode, Callback done);
    Ticket StageReplace(const QString& path, StagedFile file, mode_t mode, Callback done);
    Ticket StageNew(const FolderHandle& folder, std::function<QString(int)> nameFor,
                    StagedFile file, int maxAttempts, Callback done = Callback());
    Ticket StageNew(const QString& folder, std::function<QString(int)> nameFor, StagedFile file,
                    int maxAttempts, Callback done = Callback());
    // A document with the backup protocol of SaveDocumentWithBackup: when no backup exists the
    // current document becomes it (a hard link, or a copy where links are refused), the new
    // text replaces the document, and the backup is removed, all before the folder's flush.
    // Order between documents: placed (when set) receives this write's placement; after (when
    // set) is an earlier write's placement, and this write is put in place only if that one
    // was (else it fails with that write's error). Used so a document that relies on another
    // one being on disk never lands without it.
    Ticket StageDocument(const FolderHandle& folder, const QString& mainName,
                         const QString& backupName, const QByteArray& bytes,
                         Callback done = Callback(), Placement placed = Placement(),
                         Placement after = Placement());
    Ticket StageDocument(const QString& mainPath, const QString& backupPath,
                         const QByteArray& bytes, Callback done = Callback());
    Ticket StageDocument(const QString& mainPath, const QString& backupPath,
                         const QByteArray& bytes, Callback done, Placement placed,
                         Placement after);

    // Removes a document and its backup (the backup first, so a stale one is never loaded in
    // place of no document), in staging order like a write and with the folder flushed;
    // placed and after as for StageDocument. A missing file is no error.
    Ticket StageRemoval(const FolderHandle& folder, const QString& mainName,
                        const QString& backupName, Callback done, Placement placed,
                        Placement after);
    Ticket StageRemoval(const QString& mainPath, const QString& backupPath, Callback done,
                        Placement placed, Placement after);

    // The ticket of the last write staged so far (0 before any).
    Ticket LastStaged() const;
    // Returns once every write up to ticket is committed (at once for 0 or a committed one).
    void Wait(Ticket ticket);
    // Stages with StageReplace/StageNew/StageDocument and waits: the synchronous forms.
    FileResult Replace(const FolderHandle& folder, const QString& name, const char* data,
                       std::size_t size);
    FileResult Replace(const QString& path, const char* data, std::size_t size);
    FileResult Replace(const FolderHandle& folder, const QString& name, const char* data,
                       std::size_t size, mode_t mode);
    FileResult Replace(const QString& path, const char* data, std::size_t size, mode_t mode);
    FileResult CreateNew(const FolderHandle& folder, std::function<QString(int)> nameFor,
                         const char* data, std::size_t size, int maxAttempts, QString* chosen);
    FileResult CreateNew(const QString& folder, std::function<QString(int)> nameFor,
                         const char* data, std::size_t size, int maxAttempts, QString* chosen);
    FileResult Replace(const FolderHandle& folder, const QString& name, StagedFile file);
    FileResult Replace(const QString& path, StagedFile file);
    FileResult CreateNew(const FolderHandle& folder, std::function<QString(int)> nameFor,
                         StagedFile file, int maxAttempts, QString* chosen);
    FileResult CreateNew(const QString& folder, std::function<QString(int)> nameFor,
                         StagedFile file, int maxAttempts, QString* chosen);
    FileResult SaveDocument(const FolderHandle& folder, const QString& mainName,
                            const QString& backupName, const QByteArray& bytes);
    FileResult SaveDocument(const QString& mainPath, const QString& backupPath,
                            const QByteArray& bytes);

    // Test seam: called on the commit thread just before each good write is put in place,
    // with the path it is for (a new file: its first name). A failure it returns fails that
    // write as if placing it had failed; it may also block to hold the write (and every later
    // one) back. Null (the default): nothing is called.
    using PlaceHook = std::function<FileResult(const QString& path)>;
    void SetPlaceHook(PlaceHook hook);
    // How many threads are waiting in Wait now (for tests that hold a write back until its
    // writer waits for it).
    int Waiting() const;

private:
    enum class WriteKind { Replace, New, Document, Removal };
    struct Write;
    Ticket Enqueue(std::unique_ptr<Write> write);
    // A write of the given kind to the entry `name` of folder, not staged yet.
    static std::unique_ptr<Write> NewWrite(WriteKind kind, const FolderHandle& folder,
                                           const QString& name, Callback done);
    // A document's write or removal with its names and order, not staged yet.
    static std::unique_ptr<Write> NewDocumentWrite(WriteKind kind, const FolderHandle& folder,
                                                   const QString& mainName,
                                                   const QString& backupName, Callback done,
                                                   Placement placed, Placement after);
    // A write that failed before anything was staged (its folder cannot be opened): it goes
    // through the commit in its turn, so its callback reports the failure in order.
    Ticket EnqueueFailed(WriteKind kind, const FileResult& why, Callback done,
                         Placement placed = Placement());
    using Batch = std::deque<std::unique_ptr<Write>>;
    // The flush thread: takes what is staged and flushes the temporary files' contents.
    void FlushLoop();
    // The place thread: puts the flushed batches in place, flushes their folders and reports,
    // one batch at a time, while the next batch's contents are being flushed.
    void PlaceLoop();
    void FlushContents(Batch& batch);
    static void PlaceOne(Write* write);
    void PlaceAndFlushFolders(Batch& batch, const PlaceHook* hook);

    class SyncPool;
    // The helpers that issue a batch's flushes together, one pool per commit thread; made
    // before and ended after those threads.
    std::unique_ptr<SyncPool> m_flushPool;
    std::unique_ptr<SyncPool> m_placePool;
    mutable std::mutex m_mutex;
    std::condition_variable m_staged;
    std::condition_variable m_committed;
    std::deque<std::unique_ptr<Write>> m_pending;
    std::deque<Batch> m_flushed;   // contents on disk, waiting to be put in place
    std::condition_variable m_flushedReady;
    bool m_flushDone = false;      // the flush thread ended (after m_stop)
    Ticket m_lastTicket = 0;
    Ticket m_committedTicket = 0;
    int m_waiting = 0;
    std::shared_ptr<const PlaceHook> m_placeHook;  // read by the place thread once a batch
    bool m_stop = false;
    std::thread m_flushThread;
    std::thread m_placeThread;
};
