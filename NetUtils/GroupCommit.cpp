// GroupCommit: staging on the caller's thread, one commit thread doing the batches.
//
// The flushes of a batch are issued from up to kSyncThreads threads at once: a journaling
// file system then writes them in one journal commit instead of one commit per file, which
// is what makes a batch cost about as much as a single write.
#include "NetUtils/GroupCommit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <new>
#include <vector>

#include "FileSteps.h"

namespace {

// A flush mostly waits for the journal commit it joins, so a batch's flushes are issued
// together from this many threads.
constexpr int kSyncThreads = 16;

}  // namespace

// Threads that stay for the life of the commit, so a batch's flushes do not pay for starting
// and ending threads (that cost more CPU than the flushes themselves). One pool per commit
// thread; ForEach is called by that thread only.
class GroupCommit::SyncPool {
public:
    // Threads start in the constructor body, after all members have been initialised, so
    // HelperLoop can use the mutex and counters from its first instruction.
    explicit SyncPool(int helpers) {
        for (int i = 0; i < helpers; ++i) m_threads.emplace_back([this] { HelperLoop(); });
    }
    // m_stop is set under the mutex so that a helper between checking its condition and going to
    // sleep cannot miss it. Helpers leave only from the wait in HelperLoop, so a round must not be
    // in progress when the pool is destroyed.
    ~SyncPool() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) thread.join();
    }
    SyncPool(const SyncPool&) = delete;
    SyncPool& operator=(const SyncPool&) = delete;

    // Runs fn(i) for i in [0, count) on this thread and up to the pool's helpers; returns
    // when every call has returned.
    void ForEach(std::size_t count, const std::function<void(std::size_t)>& fn) {
        // Besides saving work, this keeps count - 1 below from wrapping around, which would wake
        // every helper for nothing.
        if (count == 0) return;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The round's plain fields are written under the mutex, and a helper reads them only after
        // taking the same mutex to claim a place. They stay unchanged until m_running is back to
        // 0, which is why Work can read them without the lock.
        m_fn = &fn;
        m_count = count;
        m_next = 0;
        // The calling thread works too, so one helper fewer than the number of calls is enough.
        // With 15 helpers, 4 calls want min(3, 15) = 3 of them and 40 calls want all 15.
        m_claims = static_cast<int>(std::min(count - 1, m_threads.size()));
        m_running = m_claims;
        ++m_round;
        // Only as many helpers as the round can use are woken.
        for (int i = 0; i < m_claims; ++i) m_wake.notify_one();
        lock.unlock();
        // The lock must be released here, since helpers need it to claim their place and later to
        // report that they are done.
        Work();
        lock.lock();
        // Every index is taken: helpers that have not joined yet are not needed any more.
        m_running -= m_claims;
        m_claims = 0;
        m_finished.wait(lock, [this] { return m_running == 0; });
        m_fn = nullptr;
    }

private:
    void Work() {
        // The atomic increment hands each index to exactly one thread. Every thread that works in
        // the round also draws one index past the end before it stops, so m_next ends above
        // m_count; ForEach resets it for the next round.
        for (std::size_t i = m_next++; i < m_count; i = m_next++) (*m_fn)(i);
    }
    // A helper sleeps until a round wants it, claims a place under the lock, works without the
    // lock and then reports back. An exception leaving fn on a helper would end the process, so
    // failures have to be reported through the data fn writes to.
    void HelperLoop() {
        std::uint64_t joined = 0;  // the last round this helper worked in
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The round number keeps a helper that has finished its share from claiming a second
            // place in the same round. The condition is also tested before sleeping, so a helper
            // still busy when notify_one was called finds the new round by itself.
            m_wake.wait(lock, [&] { return m_stop || (m_round != joined && m_claims > 0); });
            if (m_stop) return;
            joined = m_round;
            --m_claims;
            lock.unlock();
            Work();
            lock.lock();
            // The last helper to finish wakes ForEach. Places not yet claimed are part of
            // m_running, so it cannot reach 0 while a helper could still join the round.
            if (--m_running == 0) m_finished.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    const std::function<void(std::size_t)>* m_fn = nullptr;  // set for one round
    std::size_t m_count = 0;
    std::atomic<std::size_t> m_next{0};
    std::uint64_t m_round = 0;
    int m_claims = 0;   // helpers still wanted in this round
    int m_running = 0;  // helpers of this round not yet done
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// One staged write on its way through the queue. It belongs to a single thread at a time: the
// caller until Enqueue, then the flush thread, then the place thread, so its fields need no lock
// of their own.
struct GroupCommit::Write {
    using Kind = WriteKind;
    Kind kind = Kind::Replace;
    // Stays 0 until Enqueue assigns the number.
    Ticket ticket = 0;
    FolderHandle folder;  // the target's folder (not open when the write failed before staging)
    QString fileName;     // Replace, Document, Removal: the target's name; New: the first name
    QString backupName;   // Document, Removal
    std::function<QString(int)> nameFor;  // New
    int maxAttempts = 1;                  // New
    // An empty name means there is no temporary file to flush or rename; RenameOver and
    // TakeFreeName clear it once the file has its final name.
    StagedFile::Temporary temp;           // the staged temporary file; none when staging failed
    // Carries the first failure through the later stages: each stage skips its work on a write
    // that has already failed, and the callback still receives the reason.
    FileResult result = FileResult::Success();
    // Set only for New, to the name that was actually taken; empty for the other kinds.
    QString chosen;
    Callback done;
    Placement placed;  // receives this write's placement (optional)
    Placement after;   // placed only if this earlier write was (optional)

    QString Path() const { return folder.PathOf(fileName); }
};

namespace {

std::atomic<GroupCommit*> g_instance{nullptr};
std::mutex g_instanceMutex;

// A child made by fork() has no commit thread: it starts with a fresh instance of its own
// (the parent's, possibly locked at the fork, is left alone).
void ForgetInstanceInChild() {
    // The child forgets the parent's pointer without deleting the object, whose threads do not
    // exist in the child and whose mutex may be held forever.
    g_instance.store(nullptr);
    // Another thread of the parent may have held this mutex at the fork, and nobody in the child
    // could unlock it. Constructing a new one in its place gives the child an unlocked mutex.
    new (&g_instanceMutex) std::mutex;
}

}  // namespace

GroupCommit& GroupCommit::Instance() {
    // The usual case takes no lock. Only callers that find no instance go on to the mutex, where
    // the second check keeps two of them from each creating one.
    if (GroupCommit* instance = g_instance.load()) return *instance;
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance.load()) {
        // The static initialiser registers the handler once. A child inherits both the handler and
        // the finished static, so a child of the child is covered as well without registering
        // again.
        static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetInstanceInChild);
        (void)registered;
        // Never destroyed: writers may still run while static objects go away at exit.
        g_instance.store(new GroupCommit);
    }
    return *g_instance.load();
}

// Two threads form a pipeline: FlushLoop flushes file contents while PlaceLoop puts the previous
// batch in place. Each has a pool of its own because ForEach serves one calling thread only. A
// pool has 15 helpers, and with the calling thread that makes kSyncThreads.
GroupCommit::GroupCommit()
    : m_flushPool(std::make_unique<SyncPool>(kSyncThreads - 1)),
      m_placePool(std::make_unique<SyncPool>(kSyncThreads - 1)) {
    m_flushThread = std::thread([this] { FlushLoop(); });
    m_placeThread = std::thread([this] { PlaceLoop(); });
}

// Writes that are already staged are still committed: FlushLoop empties m_pending before it ends
// and then sets m_flushDone, and PlaceLoop ends only after that, once m_flushed is empty. This is
// also why the flush thread is joined first.
GroupCommit::~GroupCommit() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    m_staged.notify_all();
    m_flushThread.join();
    m_placeThread.join();
}

// The number is assigned and the write is queued under one lock, so the order of m_pending is the
// order of the tickets. PlaceLoop depends on that when it takes the last ticket of a batch as the
// mark for the whole batch.
GroupCommit::Ticket GroupCommit::Enqueue(std::unique_ptr<Write> write) {
    std::lock_guard<std::mutex> guard(m_mutex);
    write->ticket = ++m_lastTicket;
    // Copied out because write is empty after the move below.
    const Ticket ticket = write->ticket;
    m_pending.push_back(std::move(write));
    m_staged.notify_one();
    return ticket;
}

namespace {

// The folder that holds the entry at path, opened for a path form, and the entry's name.
FileResult TargetOf(const QString& path, FolderHandle* folder, QString* name) {
    return FolderHandle::OpenParentOf(path, folder, name);
}

// A document's backup is kept in the document's folder.
FileResult SameFolder(const QString& mainPath, const QString& backupPath) {
    if (QFileInfo(mainPath).absolutePath() == QFileInfo(backupPath).absolutePath())
        return FileResult::Success();
    return FileResult::Failure(
        QStringLiteral("the backup %1 is not in the folder of %2").arg(backupPath, mainPath));
}

}  // namespace

// A name that is not plain does not stop the staging: the write is returned with a failed result,
// still gets a ticket, and reports the error through its callback. Callers must check
// write->result before they attach a temporary file.
std::unique_ptr<GroupCommit::Write> GroupCommit::NewWrite(WriteKind kind,
                                                          const FolderHandle& folder,
                                                          const QString& name, Callback done) {
    auto write = std::make_unique<Write>();
    write->kind = kind;
    write->folder = folder;
    write->fileName = name;
    write->done = std::move(done);
    if (!FolderHandle::IsPlainName(name)) {
        write->result = FileResult::Failure(
            QStringLiteral("cannot write %1: %2").arg(write->Path(), filesteps::ErrnoText(EINVAL)));
    }
    return write;
}

// Sends a failure found before staging through the queue like any other write. The caller gets a
// ticket to wait for, done runs in staging order on the place thread, and placed receives the
// failure, so a write that depends on this one is held back too. The folder is not open here,
// which is harmless because PlaceOne returns before using it.
GroupCommit::Ticket GroupCommit::EnqueueFailed(WriteKind kind, const FileResult& why, Callback done,
                                               Placement placed) {
    auto write = std::make_unique<Write>();
    write->kind = kind;
    write->result = why;
    write->done = std::move(done);
    write->placed = std::move(placed);
    return Enqueue(std::move(write));
}

GroupCommit::Ticket GroupCommit::StageReplace(const FolderHandle& folder, const QString& name,
                                              const char* data, std::size_t size, Callback done) {
    return StageReplace(folder, name, StagedFile::Write(folder, name, data, size), std::move(done));
}

GroupCommit::Ticket GroupCommit::StageReplace(const QString& path, const char* data,
                                              std::size_t size, Callback done) {
    FolderHandle folder;
    QString name;
    const FileResult opened = TargetOf(path, &folder, &name);
    if (!opened) return EnqueueFailed(WriteKind::Replace, opened, std::move(done));
    return StageReplace(folder, name, data, size, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageNew(const FolderHandle& folder,
                                          std::function<QString(int)> nameFor, const char* data,
                                          std::size_t size, int maxAttempts, Callback done) {
    // nameFor(1) is called here and again in the overload below, both on the caller's thread.
    // Calls for later attempts come from the place thread, so whatever nameFor refers to must stay
    // valid until the ticket is committed.
    StagedFile file = StagedFile::Write(folder, nameFor(1), data, size);
    return StageNew(folder, std::move(nameFor), std::move(file), maxAttempts, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageNew(const QString& folder,
                                          std::function<QString(int)> nameFor, const char* data,
                                          std::size_t size, int maxAttempts, Callback done) {
    FolderHandle opened;
    const FileResult found = FolderHandle::OpenPath(folder, &opened);
    if (!found) return EnqueueFailed(WriteKind::New, found, std::move(done));
    return StageNew(opened, std::move(nameFor), data, size, maxAttempts, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageReplace(const FolderHandle& folder, const QString& name,
                                              StagedFile file, Callback done) {
    // The mode is determined now, on the caller's thread, and not when the file is renamed.
    const mode_t mode = filesteps::ModeFor(folder, name);
    return StageReplace(folder, name, std::move(file), mode, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageReplace(const QString& path, StagedFile file, Callback done) {
    FolderHandle folder;
    QString name;
    const FileResult opened = TargetOf(path, &folder, &name);
    if (!opened) return EnqueueFailed(WriteKind::Replace, opened, std::move(done));
    return StageReplace(folder, name, std::move(file), std::move(done));
}

// The other StageReplace overloads end up here once their folder can be opened. A failed Adopt is
// kept in the result and the write is queued all the same.
GroupCommit::Ticket GroupCommit::StageReplace(const FolderHandle& folder, const QString& name,
                                              StagedFile file, mode_t mode, Callback done) {
    std::unique_ptr<Write> write = NewWrite(WriteKind::Replace, folder, name, std::move(done));
    if (write->result) write->result = filesteps::Adopt(std::move(file), mode, &write->temp);
    return Enqueue(std::move(write));
}

GroupCommit::Ticket GroupCommit::StageReplace(const QString& path, StagedFile file, mode_t mode,
                                              Callback done) {
    FolderHandle folder;
    QString name;
    const FileResult opened = TargetOf(path, &folder, &name);
    if (!opened) return EnqueueFailed(WriteKind::Replace, opened, std::move(done));
    return StageReplace(folder, name, std::move(file), mode, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageNew(const FolderHandle& folder,
                                          std::function<QString(int)> nameFor, StagedFile file,
                                          int maxAttempts, Callback done) {
    // The first name is fixed at staging and kept as fileName; PlaceOne uses it for attempt 1 and
    // calls nameFor only from attempt 2 on.
    std::unique_ptr<Write> write = NewWrite(WriteKind::New, folder, nameFor(1), std::move(done));
    write->nameFor = std::move(nameFor);
    write->maxAttempts = maxAttempts;
    if (write->result)
        write->result = filesteps::Adopt(std::move(file), filesteps::NewFileMode(), &write->temp);
    return Enqueue(std::move(write));
}

GroupCommit::Ticket GroupCommit::StageNew(const QString& folder,
                                          std::function<QString(int)> nameFor, StagedFile file,
                                          int maxAttempts, Callback done) {
    FolderHandle opened;
    const FileResult found = FolderHandle::OpenPath(folder, &opened);
    if (!found) return EnqueueFailed(WriteKind::New, found, std::move(done));
    return StageNew(opened, std::move(nameFor), std::move(file), maxAttempts, std::move(done));
}

// Links two document writes: the same pointer is passed as placed of the first and as after of the
// second. It starts as a failure, so the second write is refused unless the first has really
// recorded a success. An empty Placement means no dependency.
GroupCommit::Placement GroupCommit::NewPlacement() {
    return std::make_shared<FileResult>(FileResult::Failure(QStringLiteral("not written")));
}

std::unique_ptr<GroupCommit::Write> GroupCommit::NewDocumentWrite(
    WriteKind kind, const FolderHandle& folder, const QString& mainName, const QString& backupName,
    Callback done, Placement placed, Placement after) {
    std::unique_ptr<Write> write = NewWrite(kind, folder, mainName, std::move(done));
    write->backupName = backupName;
    if (write->result && !FolderHandle::IsPlainName(backupName)) {
        write->result =
            FileResult::Failure(QStringLiteral("cannot write %1: %2")
                                    .arg(folder.PathOf(backupName), filesteps::ErrnoText(EINVAL)));
    }
    // Set even when a name was refused, so that the failure reaches the writes that depend on this
    // one.
    write->placed = std::move(placed);
    write->after = std::move(after);
    return write;
}

GroupCommit::Ticket GroupCommit::StageDocument(const FolderHandle& folder, const QString& mainName,
                                               const QString& backupName, const QByteArray& bytes,
                                               Callback done, Placement placed, Placement after) {
    std::unique_ptr<Write> write =
        NewDocumentWrite(WriteKind::Document, folder, mainName, backupName, std::move(done),
                         std::move(placed), std::move(after));
    if (write->result) {
        // The temporary file is not flushed here; FlushContents does that together with the rest
        // of the batch.
        write->result = filesteps::WriteTemporary(
            folder, mainName, filesteps::ModeFor(folder, mainName), bytes.constData(),
            static_cast<std::size_t>(bytes.size()), false, &write->temp);
    }
    return Enqueue(std::move(write));
}

GroupCommit::Ticket GroupCommit::StageDocument(const QString& mainPath, const QString& backupPath,
                                               const QByteArray& bytes, Callback done) {
    return StageDocument(mainPath, backupPath, bytes, std::move(done), Placement(), Placement());
}

GroupCommit::Ticket GroupCommit::StageDocument(const QString& mainPath, const QString& backupPath,
                                               const QByteArray& bytes, Callback done,
                                               Placement placed, Placement after) {
    FolderHandle folder;
    QString name;
    FileResult opened = TargetOf(mainPath, &folder, &name);
    if (opened) opened = SameFolder(mainPath, backupPath);
    // placed is passed on even though nothing was staged; otherwise a dependent write would report
    // only the initial "not written" and not the real cause.
    if (!opened) return EnqueueFailed(WriteKind::Document, opened, std::move(done), placed);
    return StageDocument(folder, name, QFileInfo(backupPath).fileName(), bytes, std::move(done),
                         std::move(placed), std::move(after));
}

// A removal has no temporary file, so FlushContents passes over it and all of its work happens in
// PlaceOne, in order with the writes around it.
GroupCommit::Ticket GroupCommit::StageRemoval(const FolderHandle& folder, const QString& mainName,
                                              const QString& backupName, Callback done,
                                              Placement placed, Placement after) {
    return Enqueue(NewDocumentWrite(WriteKind::Removal, folder, mainName, backupName,
                                    std::move(done), std::move(placed), std::move(after)));
}

GroupCommit::Ticket GroupCommit::StageRemoval(const QString& mainPath, const QString& backupPath,
                                              Callback done, Placement placed, Placement after) {
    FolderHandle folder;
    QString name;
    FileResult opened = TargetOf(mainPath, &folder, &name);
    if (opened) opened = SameFolder(mainPath, backupPath);
    if (!opened) return EnqueueFailed(WriteKind::Removal, opened, std::move(done), placed);
    return StageRemoval(folder, name, QFileInfo(backupPath).fileName(), std::move(done),
                        std::move(placed), std::move(after));
}

// A snapshot: Wait(LastStaged()) waits for everything staged up to this call, and writes staged
// afterwards do not prolong it.
GroupCommit::Ticket GroupCommit::LastStaged() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lastTicket;
}

// Returns when the ticket's whole batch is finished, including its callbacks and folder flushes.
// It says nothing about success; only the callback gets the result. A callback must not wait for
// its own or a later ticket, because the place thread it runs on is the one that would have to
// advance m_committedTicket.
void GroupCommit::Wait(Ticket ticket) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_committedTicket >= ticket) return;
    // Counts only callers that really block; a ticket that is already committed returns above
    // without being counted.
    ++m_waiting;
    m_committed.wait(lock, [&] { return m_committedTicket >= ticket; });
    --m_waiting;
}

int GroupCommit::Waiting() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiting;
}

void GroupCommit::SetPlaceHook(PlaceHook hook) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The hook is shared so that PlaceLoop can hold a copy while it works without the lock. A
    // batch already being placed keeps the old hook; the new one applies from the next batch.
    m_placeHook = hook ? std::make_shared<const PlaceHook>(std::move(hook)) : nullptr;
}

namespace {

// The outcome of one synchronous write, filled by its callback before Wait returns.
struct Outcome {
    FileResult result = FileResult::Success();
    QString chosen;
    // The callback stores through this, so the Outcome must stay where it is until Wait has
    // returned. The place thread writes the fields before it publishes the ticket under the mutex,
    // so they can be read after Wait without a further lock.
    GroupCommit::Callback Recorder() {
        return [this](const FileResult& r, const QString& c) {
            result = r;
            chosen = c;
        };
    }
};

}  // namespace

FileResult GroupCommit::Replace(const FolderHandle& folder, const QString& name, const char* data,
                                std::size_t size) {
    return Replace(folder, name, data, size, filesteps::ModeFor(folder, name));
}

FileResult GroupCommit::Replace(const QString& path, const char* data, std::size_t size) {
    FolderHandle folder;
    QString name;
    const FileResult opened = TargetOf(path, &folder, &name);
    // A folder that cannot be opened is reported directly, without a ticket or a trip through the
    // queue.
    if (!opened) return opened;
    return Replace(folder, name, data, size);
}

FileResult GroupCommit::Replace(const FolderHandle& folder, const QString& name, const char* data,
                                std::size_t size, mode_t mode) {
    Outcome outcome;
    Wait(StageReplace(folder, name, StagedFile::Write(folder, name, data, size), mode,
                      outcome.Recorder()));
    return outcome.result;
}

FileResult GroupCommit::Replace(const QString& path, const char* data, std::size_t size,
                                mode_t mode) {
    FolderHandle folder;
    QString name;
    const FileResult opened = TargetOf(path, &folder, &name);
    if (!opened) return opened;
    return Replace(folder, name, data, size, mode);
}

FileResult GroupCommit::CreateNew(const FolderHandle& folder, std::function<QString(int)> nameFor,
                                  const char* data, std::size_t size, int maxAttempts,
                                  QString* chosen) {
    Outcome outcome;
    Wait(StageNew(folder, std::move(nameFor), data, size, maxAttempts, outcome.Recorder()));
    // The caller's string is left untouched when the write failed.
    if (outcome.result && chosen) *chosen = outcome.chosen;
    return outcome.result;
}

FileResult GroupCommit::CreateNew(const QString& folder, std::function<QString(int)> nameFor,
                                  const char* data, std::size_t size, int maxAttempts,
                                  QString* chosen) {
    Outcome outcome;
    Wait(StageNew(folder, std::move(nameFor), data, size, maxAttempts, outcome.Recorder()));
    if (outcome.result && chosen) *chosen = outcome.chosen;
    return outcome.result;
}

FileResult GroupCommit::Replace(const FolderHandle& folder, const QString& name, StagedFile file) {
    Outcome outcome;
    Wait(StageReplace(folder, name, std::move(file), outcome.Recorder()));
    return outcome.result;
}

FileResult GroupCommit::Replace(const QString& path, StagedFile file) {
    Outcome outcome;
    Wait(StageReplace(path, std::move(file), outcome.Recorder()));
    return outcome.result;
}

FileResult GroupCommit::CreateNew(const FolderHandle& folder, std::function<QString(int)> nameFor,
                                  StagedFile file, int maxAttempts, QString* chosen) {
    Outcome outcome;
    Wait(StageNew(folder, std::move(nameFor), std::move(file), maxAttempts, outcome.Recorder()));
    if (outcome.result && chosen) *chosen = outcome.chosen;
    return outcome.result;
}

FileResult GroupCommit::CreateNew(const QString& folder, std::function<QString(int)> nameFor,
                                  StagedFile file, int maxAttempts, QString* chosen) {
    Outcome outcome;
    Wait(StageNew(folder, std::move(nameFor), std::move(file), maxAttempts, outcome.Recorder()));
    if (outcome.result && chosen) *chosen = outcome.chosen;
    return outcome.result;
}

FileResult GroupCommit::SaveDocument(const FolderHandle& folder, const QString& mainName,
                                     const QString& backupName, const QByteArray& bytes) {
    Outcome outcome;
    Wait(StageDocument(folder, mainName, backupName, bytes, outcome.Recorder()));
    return outcome.result;
}

FileResult GroupCommit::SaveDocument(const QString& mainPath, const QString& backupPath,
                                     const QByteArray& bytes) {
    Outcome outcome;
    Wait(StageDocument(mainPath, backupPath, bytes, outcome.Recorder()));
    return outcome.result;
}

// Batches form by themselves: whatever is staged while one batch is being flushed becomes the
// next. If a single write starts a flush and 20 more arrive meanwhile, those 20 are flushed
// together.
void GroupCommit::FlushLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_staged.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        // A stop request alone does not end the loop; what is still pending is taken first.
        if (m_pending.empty()) break;  // stopping with nothing left
        Batch batch;
        batch.swap(m_pending);
        lock.unlock();
        FlushContents(batch);
        lock.lock();
        // Batches are handed over in the order they were taken, which keeps tickets rising from
        // batch to batch.
        m_flushed.push_back(std::move(batch));
        m_flushedReady.notify_one();
    }
    // Set under the same lock as the check that found m_pending empty and after the last batch was
    // pushed, so PlaceLoop cannot see the end before it sees that batch.
    m_flushDone = true;
    m_flushedReady.notify_one();
}

// A single thread takes the batches first in, first out, so files are put in place in staging
// order across batches as well. Ordering between writes, such as after, rests on this.
void GroupCommit::PlaceLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_flushedReady.wait(lock, [this] { return m_flushDone || !m_flushed.empty(); });
        // Being awake with no batch means that m_flushDone is set, so nothing more will come.
        if (m_flushed.empty()) return;
        Batch batch = std::move(m_flushed.front());
        m_flushed.pop_front();
        const std::shared_ptr<const PlaceHook> hook = m_placeHook;
        lock.unlock();
        PlaceAndFlushFolders(batch, hook.get());
        lock.lock();
        // A batch is never empty, because FlushLoop takes one only when something is pending, and
        // its last write has the highest ticket. The mark moves only after PlaceAndFlushFolders
        // has run the callbacks, which is what lets Outcome be read after Wait.
        m_committedTicket = batch.back()->ticket;
        // Waiters may be waiting for different tickets, so all of them have to check.
        m_committed.notify_all();
    }
}

namespace {

// The whole file below folder, opened without following a link; false with errno set.
bool ReadEntry(const FolderHandle& folder, const QString& name, QByteArray* bytes) {
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO without a writer.
    const int fd = folder.OpenFile(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    QFile file;
    const bool read = file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    // Once the open succeeds, QFile owns the descriptor and closes it; after a failure it is still
    // ours. errno is set last because close may change it and the caller builds its message from
    // it.
    if (!read) {
        ::close(fd);
        errno = EIO;
        return false;
    }
    *bytes = file.readAll();
    return true;
}

// Makes the current document the backup when there is none: a hard link to it (atomic and
// without copying), else a flushed copy.
FileResult KeepBackup(const FolderHandle& folder, const QString& main, const QString& backup) {
    // An existing backup is kept and not refreshed, and without a current document there is
    // nothing to keep. Both count as success.
    if (folder.Has(backup) || !folder.Has(main)) return FileResult::Success();
    // linkat without AT_SYMLINK_FOLLOW links what is there, a link as a link.
    if (::linkat(folder.Fd(), QFile::encodeName(main).constData(), folder.Fd(),
                 QFile::encodeName(backup).constData(), 0) == 0)
        return FileResult::Success();
    QByteArray bytes;
    if (!ReadEntry(folder, main, &bytes))
        return FileResult::Failure(QStringLiteral("cannot back up the document: cannot open %1: %2")
                                       .arg(folder.PathOf(main), filesteps::ErrnoText(errno)));
    StagedFile::Temporary temp;
    // This copy never passes through FlushContents, so it is flushed here, before the rename makes
    // it the backup.
    FileResult copied = filesteps::WriteTemporary(
        folder, backup, filesteps::ModeFor(folder, main), bytes.constData(),
        static_cast<std::size_t>(bytes.size()), true, &temp);
    if (copied && ::renameat(temp.folder.Fd(), temp.name.constData(), folder.Fd(),
                             QFile::encodeName(backup).constData()) != 0) {
        // The message is built before the temporary file is dropped, since dropping it may change
        // errno.
        copied = FileResult::Failure(QStringLiteral("cannot rename the temporary file over %1: %2")
                                         .arg(folder.PathOf(backup), filesteps::ErrnoText(errno)));
        filesteps::DropTemporary(&temp);
    }
    if (copied) return copied;
    return FileResult::Failure(QStringLiteral("cannot back up the document: ") + copied.error);
}

// Takes over the temporary file either way: on success its name is cleared because it now lives
// under the target name, on failure it is dropped. Callers need no clean-up of their own.
FileResult RenameOver(StagedFile::Temporary* temp, const FolderHandle& folder,
                      const QString& name) {
    if (::renameat(temp->folder.Fd(), temp->name.constData(), folder.Fd(),
                   QFile::encodeName(name).constData()) == 0) {
        temp->name.clear();
        return FileResult::Success();
    }
    // Saved first, because dropping the temporary file may overwrite errno.
    const int err = errno;
    filesteps::DropTemporary(temp);
    return FileResult::Failure(QStringLiteral("cannot rename the temporary file over %1: %2")
                                   .arg(folder.PathOf(name), filesteps::ErrnoText(err)));
}

// Puts the temporary file in place under name only when nothing is there; errno EEXIST when
// the name is taken.
bool TakeFreeName(StagedFile::Temporary* temp, const FolderHandle& folder, const QString& name) {
    const QByteArray target = QFile::encodeName(name);
    // Takes the name only when it is free, atomically against every other creator of it.
    int rc = ::renameat2(temp->folder.Fd(), temp->name.constData(), folder.Fd(), target.constData(),
                         RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        // File systems without RENAME_NOREPLACE: link() also refuses a taken name.
        rc =
            ::linkat(temp->folder.Fd(), temp->name.constData(), folder.Fd(), target.constData(), 0);
        // Unlike a rename, a link leaves the temporary name behind, so it is removed here. On
        // failure nothing is dropped: the file is needed for the next name, and errno still holds
        // the reason that PlaceOne examines.
        if (rc == 0) filesteps::DropTemporary(temp);
    }
    if (rc == 0) temp->name.clear();
    return rc == 0;
}

}  // namespace

// Runs on the flush thread before the batch is handed to PlaceLoop, so a file gets its final name
// only after its contents have been flushed. Without that order, a crash could leave the new name
// with incomplete contents.
void GroupCommit::FlushContents(Batch& batch) {
    // 1. The temporary files' contents.
    std::vector<Write*> staged;
    for (auto& write : batch)
        if (write->result && !write->temp.name.isEmpty()) staged.push_back(write.get());
    // Writeback of every file starts first, so each flush below only waits for its end.
    for (Write* write : staged) filesteps::StartWriteback(write->temp);
    // Each call touches only the write at its own index, so the pool threads need no lock among
    // themselves.
    m_flushPool->ForEach(staged.size(), [&](std::size_t i) {
        Write* write = staged[i];
        write->result = filesteps::FlushFile(write->temp);
        if (!write->result) {
            filesteps::DropTemporary(&write->temp);
            // Only the text after the last ": " of the error is kept and put behind the target's
            // path: "a: b: c" contributes "c". An error without that separator is used whole.
            write->result = FileResult::Failure(
                QStringLiteral("cannot flush %1: %2")
                    .arg(write->Path(), write->result.error.section(QStringLiteral(": "), -1)));
        }
    });
}

// Step 2 for one write that is still good: its file in place (and its backup protocol).
void GroupCommit::PlaceOne(Write* write) {
    if (!write->result) return;
    const FolderHandle& folder = write->folder;
    switch (write->kind) {
        case Write::Kind::Replace:
            write->result = RenameOver(&write->temp, folder, write->fileName);
            break;
        case Write::Kind::Document:
            // The backup must exist before the rename, so that the old contents still have a name
            // if something goes wrong. If it cannot be made, the current document stays as it is.
            write->result = KeepBackup(folder, write->fileName, write->backupName);
            if (!write->result) {
                filesteps::DropTemporary(&write->temp);
                break;
            }
            write->result = RenameOver(&write->temp, folder, write->fileName);
            // The backup is removed only once the new document is in place. If that fails, the
            // write counts as failed although the new document is already there, and a write that
            // depends on it through after is refused.
            if (write->result && !folder.Remove(write->backupName)) {
                write->result = FileResult::Failure(
                    QStringLiteral("document saved, but its backup %1 cannot be removed")
                        .arg(folder.PathOf(write->backupName)));
            }
            break;
        case Write::Kind::Removal:
            // The backup goes first; if it cannot be removed, the document itself is left in
            // place.
            write->result = folder.Remove(write->backupName);
            if (write->result) write->result = folder.Remove(write->fileName);
            break;
        case Write::Kind::New: {
            // Stands as the result if the loop finds no free name, and also if maxAttempts is
            // below 1 and the loop does not run.
            write->result = FileResult::Failure(QStringLiteral("no free file name for %1 in %2")
                                                    .arg(write->fileName, folder.Path()));
            // With maxAttempts 3 the names tried are fileName, nameFor(2) and nameFor(3). Only a
            // taken name leads to the next attempt; a name that is not plain or another error ends
            // the loop at once.
            for (int attempt = 1; attempt <= write->maxAttempts; ++attempt) {
                const QString name = attempt == 1 ? write->fileName : write->nameFor(attempt);
                if (!FolderHandle::IsPlainName(name)) {
                    write->result = FileResult::Failure(
                        QStringLiteral("cannot create %1: %2")
                            .arg(folder.PathOf(name), filesteps::ErrnoText(EINVAL)));
                    break;
                }
                if (TakeFreeName(&write->temp, folder, name)) {
                    write->chosen = name;
                    write->result = FileResult::Success();
                    break;
                }
                // This must follow TakeFreeName directly, since it reads the errno left by the
                // failed call.
                if (errno != EEXIST) {
                    write->result = FileResult::Failure(
                        QStringLiteral("cannot create %1: %2")
                            .arg(folder.PathOf(name), filesteps::ErrnoText(errno)));
                    break;
                }
            }
            // TakeFreeName keeps the temporary file when it fails, so it is dropped once here,
            // after the last attempt.
            if (!write->result) filesteps::DropTemporary(&write->temp);
            break;
        }
    }
}

void GroupCommit::PlaceAndFlushFolders(Batch& batch, const PlaceHook* hook) {
    // 2. In place, in staging order.
    struct Touched {
        FolderHandle folder;
        FileResult flushed = FileResult::Success();
    };
    // Keyed by the folder's identity and not by its path or handle, so a folder reached through
    // several handles is flushed once per batch: 30 writes into 2 folders cost 2 flushes.
    std::map<FolderHandle::Identity, Touched> folders;
    for (auto& entry : batch) {
        Write* write = entry.get();
        // Staged later, so the earlier write's placement is known (same or earlier batch).
        if (write->result && write->after && !*write->after) {
            write->result = FileResult::Failure(
                QStringLiteral("not put in place, the document before it failed: ") +
                write->after->error);
        }
        // The hook sees each write that is still good, just before it is placed, and a failure it
        // returns keeps the target untouched.
        if (write->result && hook && *hook) write->result = (*hook)(write->Path());
        if (!write->result) filesteps::DropTemporary(&write->temp);
        PlaceOne(write);
        // Recorded at once because a later write of this same loop may read it through after. It
        // tells only whether the file was put in place; a folder flush that fails later is not
        // reflected in it.
        if (write->placed) *write->placed = write->result;
        if (write->result) folders.emplace(write->folder.Id(), Touched{write->folder});
    }

    // 3. The folder entries.
    std::vector<Touched*> toFlush;
    // Pointers into the map stay valid because nothing is inserted after this point, and each pool
    // thread writes only its own entry's result.
    for (auto& folder : folders) toFlush.push_back(&folder.second);
    m_placePool->ForEach(toFlush.size(),
                         [&](std::size_t i) { toFlush[i]->flushed = toFlush[i]->folder.Sync(); });

    // Callbacks wait for a second pass, so a reported success means that the contents were
    // flushed, the file is in place and its folder was flushed. One failed folder flush fails
    // every write placed in that folder.
    for (auto& entry : batch) {
        Write* write = entry.get();
        if (write->result) {
            // at() finds the folder because each write that is still good here was entered in the
            // map by the first loop.
            const FileResult& folder = folders.at(write->folder.Id()).flushed;
            if (!folder) write->result = folder;
        }
        // Runs on the place thread in staging order, for failed writes as well. A slow callback
        // delays the rest of the batch, its waiters and the batches behind it.
        if (write->done) write->done(write->result, write->chosen);
    }
}
