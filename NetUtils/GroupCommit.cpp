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
    explicit SyncPool(int helpers) {
        for (int i = 0; i < helpers; ++i) m_threads.emplace_back([this] { HelperLoop(); });
    }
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
        if (count == 0) return;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_fn = &fn;
        m_count = count;
        m_next = 0;
        m_claims = static_cast<int>(std::min(count - 1, m_threads.size()));
        m_running = m_claims;
        ++m_round;
        // Only as many helpers as the round can use are woken.
        for (int i = 0; i < m_claims; ++i) m_wake.notify_one();
        lock.unlock();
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
        for (std::size_t i = m_next++; i < m_count; i = m_next++) (*m_fn)(i);
    }
    void HelperLoop() {
        std::uint64_t joined = 0;  // the last round this helper worked in
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || (m_round != joined && m_claims > 0); });
            if (m_stop) return;
            joined = m_round;
            --m_claims;
            lock.unlock();
            Work();
            lock.lock();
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

namespace {

bool Exists(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

}  // namespace

struct GroupCommit::Write {
    using Kind = WriteKind;
    Kind kind = Kind::Replace;
    Ticket ticket = 0;
    QString folder;      // absolute
    QString fileName;    // Replace, Document: the target's name; New: the first name
    QByteArray target;   // Replace, Document, Removal: the absolute target path
    QByteArray backup;   // Document, Removal
    std::function<QString(int)> nameFor;  // New
    int maxAttempts = 1;                  // New
    QByteArray temp;  // the staged temporary file; empty when staging failed (or none)
    FileResult result = FileResult::Success();
    QString chosen;
    Callback done;
    Placement placed;    // receives this write's placement (optional)
    Placement after;     // placed only if this earlier write was (optional)
};

namespace {

std::atomic<GroupCommit*> g_instance{nullptr};
std::mutex g_instanceMutex;

// A child made by fork() has no commit thread: it starts with a fresh instance of its own
// (the parent's, possibly locked at the fork, is left alone).
void ForgetInstanceInChild() {
    g_instance.store(nullptr);
    new (&g_instanceMutex) std::mutex;
}

}  // namespace

GroupCommit& GroupCommit::Instance() {
    if (GroupCommit* instance = g_instance.load()) return *instance;
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance.load()) {
        static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetInstanceInChild);
        (void)registered;
        // Never destroyed: writers may still run while static objects go away at exit.
        g_instance.store(new GroupCommit);
    }
    return *g_instance.load();
}

GroupCommit::GroupCommit()
    : m_flushPool(std::make_unique<SyncPool>(kSyncThreads - 1)),
      m_placePool(std::make_unique<SyncPool>(kSyncThreads - 1)) {
    m_flushThread = std::thread([this] { FlushLoop(); });
    m_placeThread = std::thread([this] { PlaceLoop(); });
}

GroupCommit::~GroupCommit() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    m_staged.notify_all();
    m_flushThread.join();
    m_placeThread.join();
}

GroupCommit::Ticket GroupCommit::Enqueue(std::unique_ptr<Write> write) {
    std::lock_guard<std::mutex> guard(m_mutex);
    write->ticket = ++m_lastTicket;
    const Ticket ticket = write->ticket;
    m_pending.push_back(std::move(write));
    m_staged.notify_one();
    return ticket;
}

GroupCommit::Ticket GroupCommit::StageReplace(const QString& path, const char* data,
                                              std::size_t size, Callback done) {
    const QFileInfo info(path);
    return StageReplace(path, StagedFile::Write(info.absolutePath(), info.fileName(), data, size),
                        std::move(done));
}

GroupCommit::Ticket GroupCommit::StageNew(const QString& folder,
                                          std::function<QString(int)> nameFor, const char* data,
                                          std::size_t size, int maxAttempts, Callback done) {
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    StagedFile file = StagedFile::Write(absolute, nameFor(1), data, size);
    return StageNew(folder, std::move(nameFor), std::move(file), maxAttempts, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageReplace(const QString& path, StagedFile file, Callback done) {
    const mode_t mode = filesteps::ModeFor(QFile::encodeName(QFileInfo(path).absoluteFilePath()));
    return StageReplace(path, std::move(file), mode, std::move(done));
}

GroupCommit::Ticket GroupCommit::StageReplace(const QString& path, StagedFile file, mode_t mode,
                                              Callback done) {
    auto write = std::make_unique<Write>();
    const QFileInfo info(path);
    write->kind = Write::Kind::Replace;
    write->folder = info.absolutePath();
    write->fileName = info.fileName();
    write->target = QFile::encodeName(info.absoluteFilePath());
    write->done = std::move(done);
    write->result = filesteps::Adopt(std::move(file), mode, &write->temp);
    return Enqueue(std::move(write));
}

GroupCommit::Ticket GroupCommit::StageNew(const QString& folder,
                                          std::function<QString(int)> nameFor, StagedFile file,
                                          int maxAttempts, Callback done) {
    auto write = std::make_unique<Write>();
    write->kind = Write::Kind::New;
    write->folder = QFileInfo(folder).absoluteFilePath();
    write->fileName = nameFor(1);
    write->nameFor = std::move(nameFor);
    write->maxAttempts = maxAttempts;
    write->done = std::move(done);
    write->result = filesteps::Adopt(std::move(file), filesteps::NewFileMode(), &write->temp);
    return Enqueue(std::move(write));
}

GroupCommit::Placement GroupCommit::NewPlacement() {
    return std::make_shared<FileResult>(FileResult::Failure(QStringLiteral("not written")));
}

GroupCommit::Ticket GroupCommit::StageDocument(const QString& mainPath, const QString& backupPath,
                                               const QByteArray& bytes, Callback done) {
    return StageDocument(mainPath, backupPath, bytes, std::move(done), Placement(), Placement());
}

std::unique_ptr<GroupCommit::Write> GroupCommit::NewDocumentWrite(WriteKind kind,
                                                                  const QString& mainPath,
                                                                  const QString& backupPath,
                                                                  Callback done, Placement placed,
                                                                  Placement after) {
    auto write = std::make_unique<Write>();
    const QFileInfo info(mainPath);
    write->kind = kind;
    write->folder = info.absolutePath();
    write->fileName = info.fileName();
    write->target = QFile::encodeName(info.absoluteFilePath());
    write->backup = QFile::encodeName(QFileInfo(backupPath).absoluteFilePath());
    write->done = std::move(done);
    write->placed = std::move(placed);
    write->after = std::move(after);
    return write;
}

GroupCommit::Ticket GroupCommit::StageDocument(const QString& mainPath, const QString& backupPath,
                                               const QByteArray& bytes, Callback done,
                                               Placement placed, Placement after) {
    std::unique_ptr<Write> write =
        NewDocumentWrite(WriteKind::Document, mainPath, backupPath, std::move(done),
                         std::move(placed), std::move(after));
    write->result = filesteps::WriteTemporary(
        write->folder, write->fileName, filesteps::ModeFor(write->target), bytes.constData(),
        static_cast<std::size_t>(bytes.size()), false, &write->temp);
    return Enqueue(std::move(write));
}

GroupCommit::Ticket GroupCommit::StageRemoval(const QString& mainPath, const QString& backupPath,
                                              Callback done, Placement placed, Placement after) {
    return Enqueue(NewDocumentWrite(WriteKind::Removal, mainPath, backupPath, std::move(done),
                                    std::move(placed), std::move(after)));
}

GroupCommit::Ticket GroupCommit::LastStaged() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lastTicket;
}

void GroupCommit::Wait(Ticket ticket) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_committedTicket >= ticket) return;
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
    m_placeHook = hook ? std::make_shared<const PlaceHook>(std::move(hook)) : nullptr;
}

namespace {

// The outcome of one synchronous write, filled by its callback before Wait returns.
struct Outcome {
    FileResult result = FileResult::Success();
    QString chosen;
    GroupCommit::Callback Recorder() {
        return [this](const FileResult& r, const QString& c) {
            result = r;
            chosen = c;
        };
    }
};

}  // namespace

FileResult GroupCommit::Replace(const QString& path, const char* data, std::size_t size) {
    return Replace(path, data, size,
                   filesteps::ModeFor(QFile::encodeName(QFileInfo(path).absoluteFilePath())));
}

FileResult GroupCommit::Replace(const QString& path, const char* data, std::size_t size,
                                mode_t mode) {
    const QFileInfo info(path);
    Outcome outcome;
    Wait(StageReplace(path, StagedFile::Write(info.absolutePath(), info.fileName(), data, size),
                      mode, outcome.Recorder()));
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

FileResult GroupCommit::Replace(const QString& path, StagedFile file) {
    Outcome outcome;
    Wait(StageReplace(path, std::move(file), outcome.Recorder()));
    return outcome.result;
}

FileResult GroupCommit::CreateNew(const QString& folder, std::function<QString(int)> nameFor,
                                  StagedFile file, int maxAttempts, QString* chosen) {
    Outcome outcome;
    Wait(StageNew(folder, std::move(nameFor), std::move(file), maxAttempts, outcome.Recorder()));
    if (outcome.result && chosen) *chosen = outcome.chosen;
    return outcome.result;
}

FileResult GroupCommit::SaveDocument(const QString& mainPath, const QString& backupPath,
                                     const QByteArray& bytes) {
    Outcome outcome;
    Wait(StageDocument(mainPath, backupPath, bytes, outcome.Recorder()));
    return outcome.result;
}

void GroupCommit::FlushLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_staged.wait(lock, [this] { return m_stop || !m_pending.empty(); });
        if (m_pending.empty()) break;  // stopping with nothing left
        Batch batch;
        batch.swap(m_pending);
        lock.unlock();
        FlushContents(batch);
        lock.lock();
        m_flushed.push_back(std::move(batch));
        m_flushedReady.notify_one();
    }
    m_flushDone = true;
    m_flushedReady.notify_one();
}

void GroupCommit::PlaceLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_flushedReady.wait(lock, [this] { return m_flushDone || !m_flushed.empty(); });
        if (m_flushed.empty()) return;
        Batch batch = std::move(m_flushed.front());
        m_flushed.pop_front();
        const std::shared_ptr<const PlaceHook> hook = m_placeHook;
        lock.unlock();
        PlaceAndFlushFolders(batch, hook.get());
        lock.lock();
        m_committedTicket = batch.back()->ticket;
        m_committed.notify_all();
    }
}

namespace {

// Makes the current document the backup when there is none: a hard link to it (atomic and
// without copying), else a flushed copy.
FileResult KeepBackup(const QByteArray& main, const QByteArray& backup, const QString& folder) {
    if (Exists(backup) || !Exists(main)) return FileResult::Success();
    if (::link(main.constData(), backup.constData()) == 0) return FileResult::Success();
    QFile current(QFile::decodeName(main));
    if (!current.open(QIODevice::ReadOnly))
        return FileResult::Failure(QStringLiteral("cannot back up the document: cannot open %1: %2")
                                       .arg(current.fileName(), current.errorString()));
    const QByteArray bytes = current.readAll();
    QByteArray temp;
    const QString backupName = QFileInfo(QFile::decodeName(backup)).fileName();
    FileResult copied =
        filesteps::WriteTemporary(folder, backupName, filesteps::ModeFor(main), bytes.constData(),
                                  static_cast<std::size_t>(bytes.size()), true, &temp);
    if (copied && ::rename(temp.constData(), backup.constData()) != 0) {
        copied = FileResult::Failure(QStringLiteral("cannot rename the temporary file over %1: %2")
                                         .arg(QFile::decodeName(backup),
                                              filesteps::ErrnoText(errno)));
        ::unlink(temp.constData());
    }
    if (copied) return copied;
    return FileResult::Failure(QStringLiteral("cannot back up the document: ") + copied.error);
}

FileResult RemoveIfThere(const QByteArray& path) {
    if (::unlink(path.constData()) == 0 || errno == ENOENT) return FileResult::Success();
    const int err = errno;
    return FileResult::Failure(QStringLiteral("cannot remove %1: %2")
                                   .arg(QFile::decodeName(path), filesteps::ErrnoText(err)));
}

FileResult RenameOver(const QByteArray& temp, const QByteArray& target) {
    if (::rename(temp.constData(), target.constData()) == 0) return FileResult::Success();
    const int err = errno;
    ::unlink(temp.constData());
    return FileResult::Failure(QStringLiteral("cannot rename the temporary file over %1: %2")
                                   .arg(QFile::decodeName(target), filesteps::ErrnoText(err)));
}

}  // namespace

void GroupCommit::FlushContents(Batch& batch) {
    // 1. The temporary files' contents.
    std::vector<Write*> staged;
    for (auto& write : batch)
        if (write->result && !write->temp.isEmpty()) staged.push_back(write.get());
    // Writeback of every file starts first, so each flush below only waits for its end.
    for (Write* write : staged) filesteps::StartWriteback(write->temp);
    m_flushPool->ForEach(staged.size(), [&](std::size_t i) {
        Write* write = staged[i];
        write->result = filesteps::FlushFile(write->temp);
        if (!write->result) {
            DropTemporary(write);
            write->result = FileResult::Failure(
                QStringLiteral("cannot flush %1: %2")
                    .arg(write->folder + QLatin1Char('/') + write->fileName,
                         write->result.error.section(QStringLiteral(": "), -1)));
        }
    });
}

void GroupCommit::DropTemporary(Write* write) {
    if (write->temp.isEmpty()) return;
    ::unlink(write->temp.constData());
    write->temp.clear();
}

// Step 2 for one write that is still good: its file in place (and its backup protocol).
void GroupCommit::PlaceOne(Write* write) {
    if (!write->result) return;
    switch (write->kind) {
    case Write::Kind::Replace:
        write->result = RenameOver(write->temp, write->target);
        break;
    case Write::Kind::Document:
        write->result = KeepBackup(write->target, write->backup, write->folder);
        if (!write->result) {
            ::unlink(write->temp.constData());
            break;
        }
        write->result = RenameOver(write->temp, write->target);
        if (write->result && ::unlink(write->backup.constData()) != 0 && errno != ENOENT) {
            write->result = FileResult::Failure(
                QStringLiteral("document saved, but its backup %1 cannot be removed")
                    .arg(QFile::decodeName(write->backup)));
        }
        break;
    case Write::Kind::Removal:
        write->result = RemoveIfThere(write->backup);
        if (write->result) write->result = RemoveIfThere(write->target);
        break;
    case Write::Kind::New: {
        write->result = FileResult::Failure(QStringLiteral("no free file name for %1 in %2")
                                                .arg(write->fileName, write->folder));
        for (int attempt = 1; attempt <= write->maxAttempts; ++attempt) {
            const QString name = attempt == 1 ? write->fileName : write->nameFor(attempt);
            const QByteArray target =
                QFile::encodeName(write->folder + QLatin1Char('/') + name);
            // Takes the name only when it is free, atomically against every other
            // creator of that name.
            int rc = ::renameat2(AT_FDCWD, write->temp.constData(), AT_FDCWD,
                                 target.constData(), RENAME_NOREPLACE);
            if (rc != 0 && errno == EINVAL) {
                // File systems without RENAME_NOREPLACE: link() also refuses a taken name.
                rc = ::link(write->temp.constData(), target.constData());
                if (rc == 0) ::unlink(write->temp.constData());
            }
            if (rc == 0) {
                write->chosen = name;
                write->result = FileResult::Success();
                break;
            }
            if (errno != EEXIST) {
                write->result = FileResult::Failure(
                    QStringLiteral("cannot create %1/%2: %3")
                        .arg(write->folder, name, filesteps::ErrnoText(errno)));
                break;
            }
        }
        if (!write->result) ::unlink(write->temp.constData());
        break;
    }
    }
}

void GroupCommit::PlaceAndFlushFolders(Batch& batch, const PlaceHook* hook) {
    // 2. In place, in staging order.
    std::map<QString, FileResult> folders;
    for (auto& entry : batch) {
        Write* write = entry.get();
        // Staged later, so the earlier write's placement is known (same or earlier batch).
        if (write->result && write->after && !*write->after) {
            write->result = FileResult::Failure(
                QStringLiteral("not put in place, the document before it failed: ") +
                write->after->error);
        }
        if (write->result && hook && *hook)
            write->result = (*hook)(write->folder + QLatin1Char('/') + write->fileName);
        if (!write->result) DropTemporary(write);
        PlaceOne(write);
        if (write->placed) *write->placed = write->result;
        if (write->result) folders.emplace(write->folder, FileResult::Success());
    }

    // 3. The folder entries.
    std::vector<std::map<QString, FileResult>::iterator> toFlush;
    for (auto it = folders.begin(); it != folders.end(); ++it) toFlush.push_back(it);
    m_placePool->ForEach(toFlush.size(), [&](std::size_t i) {
        toFlush[i]->second = filesteps::FlushFolder(toFlush[i]->first);
    });

    for (auto& entry : batch) {
        Write* write = entry.get();
        if (write->result) {
            const FileResult& folder = folders.at(write->folder);
            if (!folder) write->result = folder;
        }
        if (write->done) write->done(write->result, write->chosen);
    }
}
