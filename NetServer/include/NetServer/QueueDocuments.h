// QueueDocuments: the server's two queue documents on disk, apart from the task flow.
//
// "Server_Active_Queue.fhx" holds the active jobs, then the pending ones; it is written soon
// after every change, because a task starts on an agent only once its queueing is on disk.
// "Server_Completed_Queue.fhx" holds the finished jobs. Each is replaced atomically with its
// ".bak" kept while it is rewritten (SaveDocumentWithBackup). A document exists exactly while
// its queues are not empty.
//
// How a save goes: the task flow counts a change (MarkChanged, under the server lock) and
// goes on. A save takes a picture of the queues under the server lock (the Collect function
// gives each job's shared values, see JobValues; the Session elements come from a cache the
// session store's change observer keeps), then makes the texts and writes them outside it;
// the saver thread writes whatever has changed since its last save, so a burst of changes
// costs one save. Writers take turns and a document that is newer on disk than a writer's
// texts is left alone.
//
// The completed document grows with every finished task, so after each rewrite it waits ten
// times as long as the rewrite took (at most two seconds, at least the configured interval,
// kCompletedSaveIntervalMs unless set) before the next one, unless a Flush asks for it; saves in
// between write only the active document, which then also keeps the finished jobs the
// completed document on disk does not hold yet. A save of both puts the completed document
// in place first and rewrites or removes the active one only once that succeeded. Every job
// is thus on disk in one of the two documents at any time (also when a write fails), and a
// start on an agent (WaitSaved) never waits for the completed document's rewrite. A finished
// job found in both at load keeps its completed entry.
//
// The server lock is held only for the picture: one shared pointer per job, one look-up where
// the session changes from one job to the next. A Job element is rendered again only when its
// job hands out new values (or moved to another queue), and a document whose text did not
// change is not written again.
//
// Threads: MarkChanged and SessionChanged with the server lock held; Flush, WaitSaved and
// Build with or without it; Read once at start, before the other threads exist. The owner
// (IJobServer) and the Collect function outlive this object.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "NetServer/IJobServer.h"
#include "NetServer/JobValues.h"
#include "NetServer/TaskDetails.h"
#include "NetUtils/AtomicWrite.h"
#include "fhnr/Uuid.h"

class QueueDocuments {
public:
    static const char kActiveDocument[];     // "Server_Active_Queue.fhx"
    static const char kActiveBackup[];       // "Server_Active_Queue.bak"
    static const char kCompletedDocument[];  // "Server_Completed_Queue.fhx"
    static const char kCompletedBackup[];    // "Server_Completed_Queue.bak"
    enum Document { ActiveDocument = 0, CompletedDocument = 1 };

    // Called with the server lock held: the jobs of each document in document order, the
    // active document's being the active jobs, then the pending ones, and the finished jobs
    // that joined the completed queue after the given stamp (0: all of them). Returns the
    // stamp of the last finished job (the completed queue numbers its jobs as they join).
    using Collect = std::function<std::uint64_t(std::vector<PlacedJob>* active,
                                                std::vector<PlacedJob>* completed,
                                                std::uint64_t finishedAfter)>;

    // What a document holds, as read at start.
    struct Session {
        fhnr::Uuid id;
        QString name;
        QString dataType;
    };
    struct Entry {
        TaskDetails details;  // the active document gives task, session and options text only
        QString type;
        // A finished job the active document carried until the completed one was rewritten
        // (details hold its whole outcome): it is restored as finished, not queued again.
        bool finished = false;
    };
    struct Contents {
        std::vector<Session> sessions;
        std::vector<Entry> jobs;
        bool backupFound = false;  // a save was interrupted: write the document again at once
    };

    // Starts the saver thread.
    QueueDocuments(IJobServer* owner, Collect collect);
    // Stops the saver thread; changes not flushed before are not written.
    ~QueueDocuments();
    QueueDocuments(const QueueDocuments&) = delete;
    QueueDocuments& operator=(const QueueDocuments&) = delete;

    // Server lock held: counts a change of the queues, wakes the saver and returns the
    // change's number (for WaitSaved).
    std::uint64_t MarkChanged();
    // The number of the latest change.
    std::uint64_t ChangeCount();
    // Returns once every change counted so far is on disk in both documents (writing them
    // when no save covers it yet); false when a write failed.
    bool Flush();
    // Returns once the changes up to `change` are on disk (in the active document, which holds
    // every job the completed document on disk does not).
    bool WaitSaved(std::uint64_t change);
    // The shortest pause between two rewrites of the completed document; 0: no pause, every
    // save writes both documents.
    static constexpr int kCompletedSaveIntervalMs = 100;
    void SetCompletedSaveInterval(int ms);
    // The text of a document as it would be written now (takes the server lock).
    QByteArray Build(int which);
    // Server lock held (the session store's change observer): the session's name or data
    // type changed, or its entry went.
    void SessionChanged(const fhnr::Uuid& sessionID);

    // Reads one document (its backup first when that parses). A file that is no regular file
    // of at most 256 MiB, does not parse, is another kind of document, or has jobs none of
    // which can be restored is set aside as "<name>.corrupt-<yyyyMMddhhmmss>" and logged
    // (LM_ERROR); a Job or Session element that cannot be restored (a required element
    // missing, an id that is no id) is skipped and logged (LM_WARNING).
    Contents Read(int which);
    // The next save writes both documents, whatever was written before (after a load that
    // found a backup).
    void ForgetWritten();

private:
    struct Snapshot;
    struct Texts;
    // A Job element as last rendered, with the values it was rendered from.
    struct JobText {
        std::shared_ptr<const JobValues> values;
        JobPlace place = JobPlace::Pending;
        QByteArray text;             // empty: not rendered yet
        std::uint64_t build = 0;     // the last build that used it
    };
    using JobTexts = std::unordered_map<fhnr::Uuid, JobText>;
    // A Session element, and the last snapshot that took it.
    struct SessionText {
        QByteArray text;
        std::uint64_t round = 0;
    };
    // Sessions kept beyond twice those of the last snapshot before the cache is pruned.
    static constexpr std::size_t kSessionTextsSlack = 64;

    void SaverLoop();
    // Writes the active document, and the completed one with withCompleted; true once the
    // changes counted before it are on disk (in the documents written).
    bool Save(bool withCompleted);
    bool CompletedDue();
    // The pieces of the documents the texts are for: the picture under the server lock, the
    // rest after it.
    void BuildTexts(Texts* texts, std::vector<QByteArray> pieces[2]);
    // Takes the server lock for the picture of the queues: with allFinished every finished
    // job, else those the completed document on disk may not hold.
    void TakeSnapshot(Snapshot* snapshot, bool allFinished);
    // Server lock held: the Session elements of the snapshot's jobs (from the cache).
    void TakeSessionTexts(Snapshot* snapshot);
    SessionText& SessionTextOf(const fhnr::Uuid& sessionID);
    // m_saveMutex held: the documents the texts are for are on disk as new as they are.
    bool UpToDate(const Texts& texts) const;
    // m_buildMutex held. The pieces of one document; joining them needs no lock.
    std::vector<QByteArray> RenderPieces(
        int which, const std::vector<PlacedJob>& jobs,
        const std::unordered_map<fhnr::Uuid, QByteArray>& sessions);
    // m_buildMutex held. The job's element: the text of the last build while the job hands
    // out the same values in the same queue.
    const QByteArray& JobTextOf(int which, const PlacedJob& job, std::uint64_t build);
    static QByteArray RenderJob(const TaskDetails& details, const QString& type);
    static QByteArray JoinPieces(const std::vector<QByteArray>& pieces);
    // One document's part in a save (see StartWrite).
    struct DocumentWrite;
    // Starts writing one document: nothing when the text is the one last written; else the
    // text (or, when it is empty, the document's removal) is staged with the group commit, to
    // be put in place only if `after` (an earlier document's placement, when given) was.
    void StartWrite(int which, const QByteArray& text, const std::shared_ptr<FileResult>& after,
                    DocumentWrite* write);
    // Once the commit covering a staged write is done: records the outcome and logs a new
    // error; true when the document is on disk.
    bool FinishWrite(int which, const QByteArray& text, const DocumentWrite& write);
    QString PathOf(const char* name) const;

    IJobServer* m_owner;
    Collect m_collect;

    // m_saveMutex comes after the server lock; nothing is taken while it is held.
    std::mutex m_saveMutex;
    std::condition_variable m_saveDone;
    std::condition_variable m_saveWanted;
    std::uint64_t m_changeSeq = 0;        // changes counted so far
    std::uint64_t m_writtenSeq[2] = {};   // changes each document on disk reflects
    std::uint64_t m_attemptedSeq = 0;     // changes a save was tried for
    // The jobs the completed document on disk holds (null: none); replaced whole, never
    // changed, so a build reads it without the lock.
    std::shared_ptr<const std::unordered_set<fhnr::Uuid>> m_completedOnDisk;
    // The stamp of the last finished job the completed document on disk was made with (0:
    // not known): every finished job up to it is in that document.
    std::uint64_t m_completedOnDiskStamp = 0;
    bool m_activeKeepsFinished = false;  // the active document on disk holds finished jobs
    std::chrono::steady_clock::time_point m_nextCompletedSave;  // epoch: at once
    std::chrono::steady_clock::duration m_completedInterval =
        std::chrono::milliseconds(kCompletedSaveIntervalMs);
    bool m_writing = false;            // one thread writes at a time
    bool m_stopSaver = false;
    std::optional<QByteArray> m_lastWritten[2];  // what the writer last put on disk
    QString m_lastSaveError[2];  // the error last logged for each document (writer only)
    // Guarded by m_buildMutex (taken after the server lock, if that is held at all): the Job
    // elements of the last build of each document, only the jobs still in it.
    std::mutex m_buildMutex;
    JobTexts m_jobTexts[2];
    std::uint64_t m_builds[2] = {};  // builds of each document so far
    // Server lock held: the Session elements, dropped when the store changes the session.
    std::unordered_map<fhnr::Uuid, SessionText> m_sessionTexts;
    std::uint64_t m_sessionRounds = 0;

    std::thread m_saver;  // started by the constructor, joined by the destructor
};
