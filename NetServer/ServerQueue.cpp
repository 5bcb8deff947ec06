// ServerQueue: queue operations, task flow and the two queue documents.
//
// Saving works in two steps. A change counts itself (a sequence number) while the server lock
// is held and wakes the saver thread. A save takes a snapshot of both document texts under the
// lock, lets go of it and writes: completed document first, then the active one, each only
// when its text changed. Writers take turns; a writer whose snapshot is older than what is
// already on disk skips its write. The saver thread writes whatever has changed since its last
// save, so a burst of changes costs one save; callers that must know their change is on disk
// (FlushSaves, WaitSaved) write it themselves when no save covers it yet, which works whether
// or not they hold the server lock.
#include "NetServer/ServerQueue.h"

#include <ace/Guard_T.h>
#include <ace/Log_Priority.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "NetServer/Job.h"
#include "NetServer/ServerLog.h"
#include "NetUtils/DocumentFiles.h"
#include "fhnr/MessageCodes.h"
#include "fhnr/Payload.h"

const char ServerQueue::kActiveDocument[] = "Server_Active_Queue.fhx";
const char ServerQueue::kActiveBackup[] = "Server_Active_Queue.bak";
const char ServerQueue::kCompletedDocument[] = "Server_Completed_Queue.fhx";
const char ServerQueue::kCompletedBackup[] = "Server_Completed_Queue.bak";

namespace {

using ServerGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

const QString kServerSource = QStringLiteral("Server");
constexpr int kExecutorsWaitMs = 30000;
constexpr std::uint32_t kMaskTasks = 3;
constexpr std::uint32_t kMaskServer = 2;

struct StatusWord {
    TaskDetails::Status status;
    const char* word;
};
constexpr StatusWord kStatusWords[] = {
    {TaskDetails::Pending, "Pending"},     {TaskDetails::Paused, "Paused"},
    {TaskDetails::Active, "Active"},       {TaskDetails::Completed, "Completed"},
    {TaskDetails::Failed, "Failed"},       {TaskDetails::Cancelled, "Cancelled"},
};

QString WordOf(TaskDetails::Status status) {
    for (const StatusWord& entry : kStatusWords) {
        if (entry.status == status) return QLatin1String(entry.word);
    }
    return QStringLiteral("Pending");
}

// Unknown words are read as Failed: a finished job of unknown outcome is not reported as
// waiting.
TaskDetails::Status StatusOfWord(const QString& word) {
    for (const StatusWord& entry : kStatusWords) {
        if (word == QLatin1String(entry.word)) return entry.status;
    }
    return TaskDetails::Failed;
}

unsigned UnsignedOf(const QString& text) {
    bool ok = false;
    const unsigned value = text.toUInt(&ok);
    return ok ? value : 0;
}

// --- reading documents -------------------------------------------------------------------

struct ParsedSession {
    fhnr::Uuid id;
    QString name;
    QString dataType;
};

struct ParsedJob {
    TaskDetails details;
    QString type;
};

struct ParsedDocument {
    std::vector<ParsedSession> sessions;
    std::vector<ParsedJob> jobs;
};

QString ValueOf(const QDomElement& parent, const char* child) {
    return parent.firstChildElement(QLatin1String(child)).attribute(QStringLiteral("value"));
}

bool HasChildren(const QDomElement& parent, std::initializer_list<const char*> children) {
    for (const char* child : children) {
        if (parent.firstChildElement(QLatin1String(child)).isNull()) return false;
    }
    return true;
}

bool ParseQueueDocument(const QByteArray& bytes, int which, ParsedDocument* out,
                        QString* error) {
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(bytes, true, &message, &line, &column)) {
        *error = QStringLiteral("%1 at line %2, column %3").arg(message).arg(line).arg(column);
        return false;
    }
    ParsedDocument parsed;
    const QDomElement queue =
        document.documentElement().firstChildElement(QStringLiteral("ServerQueue"));
    if (!queue.isNull()) {
        for (QDomElement session = queue.firstChildElement(QStringLiteral("Session"));
             !session.isNull(); session = session.nextSiblingElement(QStringLiteral("Session"))) {
            parsed.sessions.push_back({fhnr::Uuid::fromString(ValueOf(session, "SessionID")),
                                       ValueOf(session, "Description"),
                                       ValueOf(session, "DataType")});
        }
        const QDomNodeList jobs = queue.elementsByTagName(QStringLiteral("Job"));
        for (int i = 0; i < jobs.size(); ++i) {
            const QDomElement job = jobs.at(i).toElement();
            if (!HasChildren(job, {"TaskID", "SessionID", "Description", "Type", "Status"}))
                continue;
            if (which == ServerQueue::CompletedDocument &&
                !HasChildren(job, {"RenderTime", "StartTime", "ErrorCode", "ErrorMessage",
                                   "Agent"}))
                continue;
            ParsedJob entry;
            TaskDetails& details = entry.details;
            details.taskID = fhnr::Uuid::fromString(ValueOf(job, "TaskID"));
            details.sessionID = fhnr::Uuid::fromString(ValueOf(job, "SessionID"));
            details.description = ValueOf(job, "Description");
            entry.type = ValueOf(job, "Type");
            if (which == ServerQueue::CompletedDocument) {
                details.renderTime = static_cast<int>(UnsignedOf(ValueOf(job, "RenderTime")));
                details.errorCode = static_cast<int>(UnsignedOf(ValueOf(job, "ErrorCode")));
                details.startTime = ValueOf(job, "StartTime");
                details.agent = ValueOf(job, "Agent");
                details.errorMessage = ValueOf(job, "ErrorMessage");
                details.status = StatusOfWord(ValueOf(job, "Status"));
            }
            parsed.jobs.push_back(entry);
        }
    }
    *out = std::move(parsed);
    return true;
}

}  // namespace

// --- snapshot ------------------------------------------------------------------------------

struct ServerQueue::Snapshot {
    std::uint64_t seq = 0;
    QByteArray text[2];  // empty: the document is removed
};

namespace {

// True when both records give the same Job element (the fields a queue document holds).
bool SameWrittenValues(const TaskDetails& a, const TaskDetails& b) {
    return a.taskID == b.taskID && a.sessionID == b.sessionID && a.status == b.status &&
           a.renderTime == b.renderTime && a.errorCode == b.errorCode &&
           a.description == b.description && a.startTime == b.startTime &&
           a.errorMessage == b.errorMessage && a.agent == b.agent;
}

}  // namespace

// --- construction ---------------------------------------------------------------------------

ServerQueue::ServerQueue(IJobServer* owner)
    : m_owner(owner), m_startWaitMs(Job::kStartWaitMs), m_pollMs(Job::kPollMs) {
    m_saver = std::thread([this] { SaverLoop(); });
}

ServerQueue::~ServerQueue() {
    if (!WaitForExecutors(kExecutorsWaitMs)) {
        LogMessage(LM_ERROR, kServerSource,
                   QStringLiteral("Job executors still running while the queues are deleted"));
    }
    Save(ActiveDocument);
    Save(CompletedDocument);
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        m_stopSaver = true;
    }
    m_saveWanted.notify_all();
    m_saver.join();
}

void ServerQueue::SetJobTimings(int startWaitMs, int pollMs) {
    m_startWaitMs.store(startWaitMs);
    m_pollMs.store(pollMs);
}

QString ServerQueue::PathOf(const char* name) const {
    return QDir(m_owner->QueueFolder()).filePath(QLatin1String(name));
}

// --- saving ----------------------------------------------------------------------------------

void ServerQueue::MarkDirty() {
    if (!m_owner->SaveQueuesEnabled()) return;
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        ++m_changeSeq;
    }
    m_saveWanted.notify_one();
}

void ServerQueue::SaverLoop() {
    constexpr auto kRetry = std::chrono::milliseconds(1000);  // after a failed write
    std::unique_lock<std::mutex> lock(m_saveMutex);
    for (;;) {
        m_saveWanted.wait_for(lock, kRetry,
                              [this] { return m_stopSaver || m_changeSeq > m_attemptedSeq; });
        if (m_changeSeq <= m_writtenSeq) {
            if (m_stopSaver) return;
            continue;
        }
        // Changes that come in a burst are gathered into one save; whoever must see them on
        // disk sooner (a flush, a task list, a job's start) saves them itself at once.
        constexpr auto kGather = std::chrono::milliseconds(2);
        m_saveWanted.wait_for(lock, kGather, [this] { return m_stopSaver; });
        lock.unlock();
        FlushSaves();
        lock.lock();
    }
}

bool ServerQueue::WaitSaved(std::uint64_t change) {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        if (m_writtenSeq >= change) return true;
    }
    return FlushSaves();
}

bool ServerQueue::Save(int which) {
    if (which != ActiveDocument && which != CompletedDocument) return true;
    MarkDirty();
    return FlushSaves();
}

bool ServerQueue::FlushSaves() {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        if (m_writtenSeq >= m_changeSeq) return true;
    }
    Snapshot snapshot;
    std::vector<QByteArray> pieces[2];
    {
        ServerGuard serverGuard(m_owner->ServerLock());
        {
            std::lock_guard<std::mutex> guard(m_saveMutex);
            snapshot.seq = m_changeSeq;
        }
        if (!m_completed.IsEmpty()) pieces[CompletedDocument] = BuildPieces(CompletedDocument);
        if (!m_active.IsEmpty() || !m_pending.IsEmpty())
            pieces[ActiveDocument] = BuildPieces(ActiveDocument);
    }
    // Joined without the server lock: the pieces are shared copies of texts built under it.
    for (int which : {ActiveDocument, CompletedDocument})
        if (!pieces[which].empty()) snapshot.text[which] = JoinPieces(pieces[which]);
    std::unique_lock<std::mutex> lock(m_saveMutex);
    m_saveDone.wait(lock, [this] { return !m_writing; });
    if (m_writtenSeq >= snapshot.seq) return true;
    m_writing = true;
    lock.unlock();
    const bool ok = WriteSnapshot(snapshot);
    lock.lock();
    m_writing = false;
    if (ok) m_writtenSeq = std::max(m_writtenSeq, snapshot.seq);
    m_attemptedSeq = std::max(m_attemptedSeq, snapshot.seq);
    m_saveDone.notify_all();
    return ok;
}

bool ServerQueue::WriteSnapshot(const Snapshot& snapshot) {
    // The completed document first: a job that left the active document is already in it.
    const bool completed = WriteDocument(CompletedDocument, snapshot.text[CompletedDocument]);
    const bool active = WriteDocument(ActiveDocument, snapshot.text[ActiveDocument]);
    return completed && active;
}

bool ServerQueue::WriteDocument(int which, const QByteArray& text) {
    std::optional<QByteArray>& last = m_lastWritten[which];
    if (last && *last == text) return true;
    const bool active = which == ActiveDocument;
    const QString path = PathOf(active ? kActiveDocument : kCompletedDocument);
    const QString backup = PathOf(active ? kActiveBackup : kCompletedBackup);
    if (text.isEmpty()) {
        // The backup goes first, so a stale one is never loaded in place of no document.
        bool ok = true;
        for (const QString& file : {backup, path}) {
            if (QFile::exists(file) && !QFile::remove(file)) {
                LogMessage(LM_ERROR, kServerSource,
                           QStringLiteral("Cannot remove the queue document %1").arg(file));
                ok = false;
            }
        }
        if (ok) last = QByteArray(); else last.reset();
        return ok;
    }
    const FileResult result = SaveDocumentWithBackup(path, backup, text);
    QString& lastError = m_lastSaveError[which];
    if (!result) {
        // The saver retries every second: one record per distinct error, not one a second.
        if (result.error != lastError) {
            LogMessage(LM_ERROR, kServerSource,
                       QStringLiteral("Cannot save the queue document %1: %2").arg(path, result.error));
            lastError = result.error;
        }
        last.reset();
        return false;
    }
    lastError.clear();
    last = text;
    return true;
}

// --- building documents --------------------------------------------------------------------

namespace {

// Appends text as an XML attribute value. Characters XML 1.0 does not allow (most control
// characters, lone surrogates, U+FFFE and U+FFFF) become U+FFFD, so that text a peer sent can
// never make a document unreadable at the next start.
bool NeedsEscape(char16_t u) {
    return u < 0x20 || u == '&' || u == '<' || u == '>' || u == '"' || (u >= 0xD800 && u < 0xE000) ||
           u == 0xFFFE || u == 0xFFFF;
}

void AppendEscaped(QString& out, const QString& text) {
    const int size = text.size();
    const char16_t* raw = reinterpret_cast<const char16_t*>(text.utf16());
    int plain = 0;
    while (plain < size && !NeedsEscape(raw[plain])) ++plain;
    if (plain == size) {
        out += text;
        return;
    }
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        switch (u) {
        case '&': out += QLatin1String("&amp;"); continue;
        case '<': out += QLatin1String("&lt;"); continue;
        case '>': out += QLatin1String("&gt;"); continue;
        case '"': out += QLatin1String("&quot;"); continue;
        case '\t': out += QLatin1String("&#9;"); continue;
        case '\n': out += QLatin1String("&#10;"); continue;
        case '\r': out += QLatin1String("&#13;"); continue;
        default: break;
        }
        if (u < 0x20 || u == 0xFFFE || u == 0xFFFF) {
            out += QChar(0xFFFD);
        } else if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else if (c.isSurrogate()) {
            out += QChar(0xFFFD);
        } else {
            out += c;
        }
    }
}

void AppendValue(QString& out, const char* indent, const char* name, const QString& value) {
    out += QLatin1String(indent);
    out += QLatin1Char('<');
    out += QLatin1String(name);
    out += QLatin1String(" value=\"");
    AppendEscaped(out, value);
    out += QLatin1String("\"/>\n");
}

}  // namespace

void ServerQueue::AppendSessionAndJob(std::vector<QByteArray>& pieces, int which,
                                      const TaskDetails& details,
                                      std::unordered_set<fhnr::Uuid>& sessionsWritten,
                                      JobTexts& used) {
    static const char kIndent[] = "      ";
    if (sessionsWritten.insert(details.sessionID).second) {
        // A session without a name entry is written with empty values, so its jobs survive.
        const IJobServer::SessionInfo session = m_owner->GetSessionInfo(details.sessionID);
        QString out;
        out += QLatin1String("    <Session>\n");
        AppendValue(out, kIndent, "SessionID", details.sessionID.toString());
        AppendValue(out, kIndent, "Description", session.name);
        AppendValue(out, kIndent, "DataType", session.dataType);
        out += QLatin1String("    </Session>\n");
        pieces.push_back(out.toUtf8());
    }
    QString type = m_owner->GetTaskType(details.sessionID, details.taskID);
    JobTexts& cache = m_jobTexts[which];
    auto cached = cache.find(details.taskID);
    if (cached != cache.end() && cached->second.type == type &&
        SameWrittenValues(cached->second.details, details)) {
        pieces.push_back(cached->second.text);
        used.emplace(details.taskID, std::move(cached->second));
        cache.erase(cached);
        return;
    }
    QString out;
    out += QLatin1String("    <Job>\n");
    AppendValue(out, kIndent, "TaskID", details.taskID.toString());
    AppendValue(out, kIndent, "SessionID", details.sessionID.toString());
    AppendValue(out, kIndent, "Status", WordOf(details.status));
    AppendValue(out, kIndent, "Description", details.description);
    AppendValue(out, kIndent, "RenderTime",
                QString::number(static_cast<unsigned>(details.renderTime)));
    AppendValue(out, kIndent, "StartTime", details.startTime);
    AppendValue(out, kIndent, "ErrorCode",
                QString::number(static_cast<std::uint32_t>(details.errorCode)));
    AppendValue(out, kIndent, "ErrorMessage", details.errorMessage);
    AppendValue(out, kIndent, "Agent", details.agent);
    AppendValue(out, kIndent, "Type", type);
    out += QLatin1String("    </Job>\n");
    JobText entry{details, std::move(type), out.toUtf8()};
    pieces.push_back(entry.text);
    used[details.taskID] = std::move(entry);
}

std::vector<QByteArray> ServerQueue::BuildPieces(int which) {
    ServerGuard guard(m_owner->ServerLock());
    std::vector<TaskDetails> records;
    if (which == ActiveDocument) {
        CollectActiveTasks(records);
        CollectPendingTasks(records);
    } else {
        CollectCompletedTasks(records);
    }
    std::vector<QByteArray> pieces;
    pieces.reserve(records.size() + 8);
    pieces.push_back(QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<ServerQueueDocument type=\"queue\" name=\"render task queue\">\n"
        "  <ServerQueue>\n"));
    std::unordered_set<fhnr::Uuid> sessionsWritten;
    JobTexts used;
    used.reserve(records.size());
    for (const TaskDetails& details : records)
        AppendSessionAndJob(pieces, which, details, sessionsWritten, used);
    // Jobs that left the document are forgotten with the texts this build did not use.
    m_jobTexts[which].swap(used);
    pieces.push_back(QByteArrayLiteral("  </ServerQueue>\n</ServerQueueDocument>\n"));
    return pieces;
}

QByteArray ServerQueue::JoinPieces(const std::vector<QByteArray>& pieces) {
    qsizetype size = 0;
    for (const QByteArray& piece : pieces) size += piece.size();
    QByteArray text;
    text.reserve(size);
    for (const QByteArray& piece : pieces) text += piece;
    return text;
}

QByteArray ServerQueue::BuildActiveDocument() { return JoinPieces(BuildPieces(ActiveDocument)); }

QByteArray ServerQueue::BuildCompletedDocument() {
    return JoinPieces(BuildPieces(CompletedDocument));
}

// --- loading ---------------------------------------------------------------------------------

void ServerQueue::Load() {
    const bool saving = m_owner->SaveQueuesEnabled();
    m_owner->SetSaveQueues(false);

    ParsedDocument documents[2];
    bool backupFound[2] = {false, false};
    const char* mains[2] = {kActiveDocument, kCompletedDocument};
    const char* backups[2] = {kActiveBackup, kCompletedBackup};
    for (int which : {ActiveDocument, CompletedDocument}) {
        const DocumentLoad load = LoadDocumentWithBackup(
            PathOf(mains[which]), PathOf(backups[which]),
            [&documents, which](const QByteArray& bytes, QString* error) {
                return ParseQueueDocument(bytes, which, &documents[which], error);
            });
        backupFound[which] = load.backupFound;
        for (const QString& error : load.errors)
            LogMessage(LM_ERROR, kServerSource, QStringLiteral("Queue document: ") + error);
    }

    // A task found in both documents keeps its completed entry; a task is queued once.
    std::unordered_set<fhnr::Uuid> finished;
    for (const ParsedJob& job : documents[CompletedDocument].jobs)
        finished.insert(job.details.taskID);
    std::unordered_set<fhnr::Uuid> queued;

    for (int which : {ActiveDocument, CompletedDocument}) {
        for (const ParsedSession& session : documents[which].sessions)
            m_owner->RestoreSession(session.id, session.name, session.dataType);
        for (const ParsedJob& job : documents[which].jobs) {
            const TaskDetails& details = job.details;
            if (which == ActiveDocument &&
                (finished.count(details.taskID) || !queued.insert(details.taskID).second))
                continue;
            m_owner->RestoreTask(details.sessionID, details.taskID, details.description,
                                 job.type);
            if (which == ActiveDocument)
                ExecuteTask(details.sessionID, details.taskID, true, details.description);
            else
                RestoreCompletedJob(details.sessionID, details.taskID, details);
        }
    }

    m_owner->SetSaveQueues(saving);
    if (saving && (backupFound[0] || backupFound[1])) {
        // An interrupted save: write what was loaded at once, which also removes the backup.
        {
            std::lock_guard<std::mutex> guard(m_saveMutex);
            m_lastWritten[0].reset();
            m_lastWritten[1].reset();
        }
        Save(ActiveDocument);
    }
}

// --- collectors (server lock held by the caller) ----------------------------------------------

std::size_t ServerQueue::CollectActiveTasks(std::vector<TaskDetails>& list) {
    const std::vector<Job*> jobs = m_active.Jobs();
    for (Job* job : jobs) {
        TaskDetails details;
        details.taskID = job->m_taskID;
        details.sessionID = job->m_sessionID;
        details.description = job->Options();
        IJobServer::StoredTask stored;
        if (m_owner->GetStoredTask(job->m_taskID, &stored)) {
            details.progress = stored.progress;
            details.warning = stored.warning;
        }
        details.startTime = job->StartTime();
        details.errorCode = job->ErrorCode();
        details.errorMessage = job->ErrorMessage();
        if (job->AgentConnection()) {
            details.agent = job->AgentName();
            details.status = TaskDetails::Active;
        }
        list.push_back(details);
    }
    return jobs.size();
}

std::size_t ServerQueue::CollectPendingTasks(std::vector<TaskDetails>& list) {
    const std::vector<Job*> jobs = m_pending.Jobs();
    for (Job* job : jobs) {
        TaskDetails details;
        details.taskID = job->m_taskID;
        details.sessionID = job->m_sessionID;
        details.description = job->Options();
        details.startTime = job->StartTime();
        details.agent = job->AgentName();
        details.status =
            job->Status() == JobStatus::Paused ? TaskDetails::Paused : TaskDetails::Pending;
        list.push_back(details);
    }
    return jobs.size();
}

std::size_t ServerQueue::CollectCompletedTasks(std::vector<TaskDetails>& list) {
    const std::vector<Job*> jobs = m_completed.Jobs();
    for (Job* job : jobs) {
        TaskDetails details;
        details.taskID = job->m_taskID;
        details.sessionID = job->m_sessionID;
        details.description = job->Options();
        details.renderTime = job->RenderTime();
        details.startTime = job->StartTime();
        details.agent = job->AgentName();
        details.errorCode = job->ErrorCode();
        details.errorMessage = job->ErrorMessage();
        switch (job->Status()) {
        case JobStatus::Completed: details.status = TaskDetails::Completed; break;
        case JobStatus::Cancelled: details.status = TaskDetails::Cancelled; break;
        default: details.status = TaskDetails::Failed; break;
        }
        list.push_back(details);
    }
    return jobs.size();
}

// --- queue operations ------------------------------------------------------------------------

void ServerQueue::AddCompleted(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        m_completed.PushBack(job);
        MarkDirty();
    }
}

bool ServerQueue::SwapJobs(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB) {
    if (taskA == taskB) return false;
    bool swapped;
    {
        ServerGuard guard(m_owner->ServerLock());
        swapped = m_pending.Swap(taskA, taskB);
        if (swapped) MarkDirty();
    }
    return swapped;
}

bool ServerQueue::PauseJob(const fhnr::Uuid& taskID, bool paused) {
    bool changed = false;
    {
        ServerGuard guard(m_owner->ServerLock());
        Job* job = m_pending.Find(taskID);
        const JobStatus from = paused ? JobStatus::Pending : JobStatus::Paused;
        if (job && job->Status() == from)
            changed = job->SetStatus(paused ? JobStatus::Paused : JobStatus::Pending);
        if (changed) MarkDirty();
    }
    return changed;
}

Job* ServerQueue::RemovePending(const fhnr::Uuid& taskID) {
    Job* job;
    {
        ServerGuard guard(m_owner->ServerLock());
        job = m_pending.Remove(taskID);
        if (job) MarkDirty();
    }
    return job;
}

Job* ServerQueue::RemoveCompletedLocked(const fhnr::Uuid& taskID) {
    Job* job = m_completed.Remove(taskID);
    if (!job) return nullptr;
    if (!HasSession(job->m_sessionID)) m_owner->DestroyStoredSession(job->m_sessionID);
    MarkDirty();
    return job;
}

Job* ServerQueue::RemoveCompleted(const fhnr::Uuid& taskID) {
    Job* job;
    {
        ServerGuard guard(m_owner->ServerLock());
        job = RemoveCompletedLocked(taskID);
    }
    return job;
}

bool ServerQueue::HasSession(const fhnr::Uuid& sessionID) {
    ServerGuard guard(m_owner->ServerLock());
    return m_active.HasSession(sessionID) || m_pending.HasSession(sessionID) ||
           m_completed.HasSession(sessionID);
}

Job* ServerQueue::FindPendingJob(const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    return m_pending.Find(taskID);
}

Job* ServerQueue::FindActiveJob(const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    return m_active.Find(taskID);
}

Job* ServerQueue::FindJob(const fhnr::Uuid& taskID) { return FindActiveJob(taskID); }

Job* ServerQueue::NextPendingJob() {
    ServerGuard guard(m_owner->ServerLock());
    return m_pending.FindFirst([](Job* job) { return job->Status() == JobStatus::Pending; });
}

// --- taking a running task back ----------------------------------------------------------------

void ServerQueue::RecallFromAgentLocked(ClientService* agent, const fhnr::Uuid& sessionID,
                                        const fhnr::Uuid& taskID) {
    if (!agent) return;
    m_owner->SendToAgent(agent, fhnr::AGENT_CMD_CANCELTASK, sessionID, taskID, QByteArray());
    m_owner->ReleaseAgentSessions(agent);
}

bool ServerQueue::CancelActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    Job* job = m_active.Find(taskID);
    if (!job || IsTerminalJobStatus(job->Status())) return false;
    // The agent is read before the status changes: the change wakes the executor, which
    // lets go of its agent, and the agent must still be told to stop.
    ClientService* agent = job->AgentConnection();
    // Reported as an outcome, so the store and the monitors know the task is cancelled even
    // when the agent never answers.
    job->SetCancelled();
    if (job->Status() != JobStatus::Cancelled) return false;
    RecallFromAgentLocked(agent, sessionID, taskID);
    return true;
}

bool ServerQueue::ReturnActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    Job* job = m_active.Find(taskID);
    if (!job) return false;
    ClientService* agent = job->AgentConnection();  // before the change wakes the executor
    // A job whose run has not begun yet must not begin it now.
    if (!agent) job->SetReturnBeforeRun(true);
    if (!job->SetStatus(JobStatus::Pending)) return false;
    RecallFromAgentLocked(agent, sessionID, taskID);
    return true;
}

bool ServerQueue::DropActiveJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    ServerGuard guard(m_owner->ServerLock());
    Job* job = m_active.Find(taskID);
    if (!job || IsTerminalJobStatus(job->Status())) return false;
    RecallFromAgentLocked(job->AgentConnection(), sessionID, taskID);
    return job->SetStatus(JobStatus::Dropped);
}

// --- task flow -----------------------------------------------------------------------------

ServerQueue::ExecuteResult ServerQueue::ExecuteTask(const fhnr::Uuid& sessionID,
                                                    const fhnr::Uuid& taskID, bool startPaused,
                                                    const QString& options) {
    {
        ServerGuard guard(m_owner->ServerLock());
        // A task never runs twice at once.
        if (m_pending.Find(taskID) || m_active.Find(taskID)) {
            LogTaskMessage(LM_WARNING, kServerSource, sessionID, taskID,
                           QStringLiteral("Task is already queued - execute request refused"));
            return ExecuteResult::Duplicate;
        }
        Job* job = new Job(sessionID, taskID, m_owner->TaskMonitor(), options);
        m_owner->SetTaskQueued(sessionID, taskID);
        if (startPaused) job->SetStatus(JobStatus::Paused);
        m_pending.PushBack(job);
        MarkDirty();
        std::lock_guard<std::mutex> saveGuard(m_saveMutex);
        job->m_queuedAtChange = m_changeSeq;
    }
    if (!startPaused) WakeScheduler();
    return ExecuteResult::Queued;
}

Job* ServerQueue::RestoreCompletedJob(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                      const TaskDetails& details) {
    Job* job = new Job(sessionID, taskID, m_owner->TaskMonitor());
    job->Restore(details);
    AddCompleted(job);
    return job;
}

bool ServerQueue::DestroyTaskLocked(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    bool changed;
    Job* job = m_pending.Remove(taskID);
    if (job)
        MarkDirty();
    else
        job = RemoveCompletedLocked(taskID);
    if (job) {
        delete job;
        m_owner->DestroyStoredTask(sessionID, taskID);
        changed = true;
    } else {
        changed = DropActiveJob(sessionID, taskID);
    }
    LogTaskMessage(LM_TRACE, kServerSource, sessionID, taskID,
                   QStringLiteral("Task was destroyed"));
    return changed;
}

bool ServerQueue::DestroyTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    bool changed;
    {
        ServerGuard guard(m_owner->ServerLock());
        changed = DestroyTaskLocked(sessionID, taskID);
    }
    return changed;
}

std::vector<fhnr::Uuid> ServerQueue::DestroyTasks(const fhnr::Uuid& sessionID,
                                                  std::vector<fhnr::Uuid> taskIDs) {
    std::vector<fhnr::Uuid> changed;
    {
        ServerGuard guard(m_owner->ServerLock());
        for (const fhnr::Uuid& taskID : taskIDs) {
            if (DestroyTaskLocked(sessionID, taskID)) changed.push_back(taskID);
        }
    }
    return changed;
}

bool ServerQueue::CancelTaskLocked(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    bool changed = false;
    if (m_active.Find(taskID)) {
        changed = CancelActiveJob(sessionID, taskID);
    } else if (Job* job = m_pending.Remove(taskID)) {
        MarkDirty();
        job->SetCancelled();
        m_completed.PushBack(job);
        changed = true;
    }
    LogTaskMessage(LM_TRACE, kServerSource, sessionID, taskID,
                   QStringLiteral("Task was cancelled"));
    return changed;
}

bool ServerQueue::CancelTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) {
    bool changed;
    {
        ServerGuard guard(m_owner->ServerLock());
        changed = CancelTaskLocked(sessionID, taskID);
    }
    return changed;
}

std::vector<fhnr::Uuid> ServerQueue::CancelTasks(const fhnr::Uuid& sessionID,
                                                 const std::vector<fhnr::Uuid>& taskIDs) {
    std::vector<fhnr::Uuid> changed;
    {
        ServerGuard guard(m_owner->ServerLock());
        for (const fhnr::Uuid& taskID : taskIDs) {
            if (CancelTaskLocked(sessionID, taskID)) changed.push_back(taskID);
        }
    }
    return changed;
}

bool ServerQueue::PauseTask(const fhnr::Uuid& taskID, bool pause) {
    if (!PauseJob(taskID, pause)) return false;
    m_owner->Broadcast(fhnr::STATUS_TASK_PAUSED, fhnr::Uuid(), taskID,
                       fhnr::EncodeValue(pause ? 1u : 0u), kMaskServer);
    if (!pause) WakeScheduler();
    return true;
}

bool ServerQueue::SwapTasks(const fhnr::Uuid& taskID, const fhnr::Uuid& otherID) {
    const bool swapped = SwapJobs(taskID, otherID);
    if (taskID != otherID) m_owner->SwapStoredTasks(taskID, otherID);
    if (swapped) {
        m_owner->Broadcast(fhnr::EVENT_TASK_ORDERSWAPPED, fhnr::Uuid(), taskID,
                           fhnr::EncodeIdentifier(otherID), kMaskServer);
    }
    return swapped;
}

std::size_t ServerQueue::StopSessionJobs(const fhnr::Uuid& sessionID) {
    std::size_t changed = 0;
    {
        ServerGuard guard(m_owner->ServerLock());
        auto ofSession = [&sessionID](Job* job) { return job->m_sessionID == sessionID; };
        for (Job* job : m_pending.Jobs()) {
            if (ofSession(job) && CancelTaskLocked(sessionID, job->m_taskID)) ++changed;
        }
        for (Job* job : m_active.Jobs()) {
            if (ofSession(job) && DropActiveJob(sessionID, job->m_taskID)) ++changed;
        }
    }
    return changed;
}

bool ServerQueue::GetTaskDetails(const fhnr::Uuid& taskID, TaskDetails* details) {
    // What a client is told about a task is on disk first.
    FlushSaves();
    ServerGuard guard(m_owner->ServerLock());
    TaskDetails result;
    result.taskID = taskID;
    IJobServer::StoredTask stored;
    const bool known = m_owner->GetStoredTask(taskID, &stored);
    if (known) {
        result.sessionID = stored.sessionID;
        result.description = stored.description;
        result.progress = stored.progress;
        result.warning = stored.warning;
        result.errorCode = stored.errorCode;
        result.errorMessage = stored.errorMessage;
    }
    const IJobServer::StoredTask::State state =
        known ? stored.state : IJobServer::StoredTask::Created;
    if (state == IJobServer::StoredTask::Completed) {
        result.status = TaskDetails::Completed;
    } else if (state == IJobServer::StoredTask::Failed) {
        result.status = TaskDetails::Failed;
    } else if (state == IJobServer::StoredTask::Cancelled) {
        result.status = TaskDetails::Cancelled;
    } else if (Job* job = m_active.Find(taskID)) {
        if (ClientService* agent = job->AgentConnection()) {
            result.status = TaskDetails::Active;
            result.agent = m_owner->AgentName(agent);
        } else {
            result.status = TaskDetails::Pending;
        }
    } else if (Job* job = m_pending.Find(taskID)) {
        result.status =
            job->Status() == JobStatus::Paused ? TaskDetails::Paused : TaskDetails::Pending;
        result.description = job->Options();
    } else {
        result.status = TaskDetails::Failed;
    }
    *details = result;
    return true;
}

std::size_t ServerQueue::GetAllTaskDetails(std::vector<TaskDetails>* list) {
    FlushSaves();
    ServerGuard guard(m_owner->ServerLock());
    CollectPendingTasks(*list);
    CollectActiveTasks(*list);
    CollectCompletedTasks(*list);
    for (const IJobServer::StoredTask& stored : m_owner->CreatedTasks()) {
        TaskDetails details;
        details.taskID = stored.taskID;
        details.sessionID = stored.sessionID;
        details.description = stored.description;
        details.progress = stored.progress;
        details.warning = stored.warning;
        details.errorCode = stored.errorCode;
        details.errorMessage = stored.errorMessage;
        details.status = TaskDetails::Pending;
        list->push_back(details);
    }
    return list->size();
}

// --- scheduling moves ----------------------------------------------------------------------

void ServerQueue::ActivateJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        m_pending.RemoveJob(job);
        m_active.PushBack(job);
        job->SetTimings(m_startWaitMs.load(), m_pollMs.load());
        job->SetReturnBeforeRun(false);
        MarkDirty();
    }
}

void ServerQueue::ResubmitJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        LogTaskMessage(LM_TRACE, kServerSource, job->m_sessionID, job->m_taskID,
                       QStringLiteral("Resubmitting task to head of queue"));
        m_active.RemoveJob(job);
        m_pending.PushFront(job);
        MarkDirty();
        m_owner->Broadcast(fhnr::STATUS_TASK_ASSIGNED, job->m_sessionID, job->m_taskID,
                           fhnr::EncodeText(QString()), kMaskTasks);
    }
    WakeScheduler();
}

void ServerQueue::CompleteJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        m_active.RemoveJob(job);
        m_completed.PushBack(job);
        MarkDirty();
    }
}

void ServerQueue::DropJob(Job* job) {
    {
        ServerGuard guard(m_owner->ServerLock());
        m_active.RemoveJob(job);
        m_pending.RemoveJob(job);
        // Earlier runs of the destroyed task go with it.
        while (Job* earlier = RemoveCompletedLocked(job->m_taskID)) delete earlier;
        m_owner->DestroyStoredTask(job->m_sessionID, job->m_taskID);
        MarkDirty();
        delete job;
    }
}

void ServerQueue::FailUnschedulable(Job* job, const QString& requestedType) {
    {
        ServerGuard guard(m_owner->ServerLock());
        LogTaskMessage(
            LM_WARNING, kServerSource, job->m_sessionID, job->m_taskID,
            QStringLiteral("No agent of type '%1' connected - unable to process task")
                .arg(requestedType));
        const QString message = QStringLiteral("No agent of type %1 connected").arg(requestedType);
        m_pending.RemoveJob(job);
        job->SetFailed(0, message);
        m_completed.PushBack(job);
        MarkDirty();
        m_owner->Broadcast(fhnr::EVENT_TASK_FAILED, job->m_sessionID, job->m_taskID,
                           fhnr::EncodeText(message + QStringLiteral("|0")), kMaskServer);
    }
}

void ServerQueue::FinishExecution(Job* job) {
    switch (job->Status()) {
    case JobStatus::Completed:
    case JobStatus::Cancelled:
    case JobStatus::Failed: CompleteJob(job); break;
    case JobStatus::Dropped: DropJob(job); break;
    default: ResubmitJob(job); break;
    }
}

// --- wake-ups and executors ------------------------------------------------------------------

void ServerQueue::WakeScheduler() {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    ++m_wakeCount;
    m_wake.notify_all();
}

std::uint64_t ServerQueue::WakeCount() const {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    return m_wakeCount;
}

void ServerQueue::WaitForWake(std::uint64_t seen, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this, seen] { return m_wakeCount != seen; });
}

void ServerQueue::ExecutorStarted() {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    ++m_executors;
}

void ServerQueue::ExecutorEnded() {
    std::lock_guard<std::mutex> guard(m_wakeMutex);
    if (--m_executors == 0) m_executorsDone.notify_all();
    ++m_wakeCount;
    m_wake.notify_all();
}

bool ServerQueue::WaitForExecutors(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    return m_executorsDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this] { return m_executors == 0; });
}
