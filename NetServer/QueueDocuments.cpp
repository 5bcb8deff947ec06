// QueueDocuments: building, writing and reading the two queue documents.
//
// Building renders each Job element by hand (attribute values escaped here) and keeps the
// rendered text of every job until its values change, so a save of a long completed queue
// costs little more than joining its pieces. Text a peer sent may hold characters XML cannot
// carry; they are written as U+FFFD so a document can never become unreadable.
#include "NetServer/QueueDocuments.h"

#include <ace/Guard_T.h>
#include <ace/Log_Priority.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <QDir>
#include <QXmlStreamReader>
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "NetServer/ServerLog.h"
#include "NetUtils/DocumentFiles.h"
#include "NetUtils/GroupCommit.h"

const char QueueDocuments::kActiveDocument[] = "Server_Active_Queue.fhx";
const char QueueDocuments::kActiveBackup[] = "Server_Active_Queue.bak";
const char QueueDocuments::kCompletedDocument[] = "Server_Completed_Queue.fhx";
const char QueueDocuments::kCompletedBackup[] = "Server_Completed_Queue.bak";

namespace {

using ServerGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

const QString kServerSource = QStringLiteral("Server");
constexpr std::chrono::steady_clock::duration kRetryAfterFailure = std::chrono::milliseconds(1000);
// How long the saver gathers changes that come in a burst before it writes them.
constexpr std::chrono::steady_clock::duration kGatherChanges = std::chrono::milliseconds(2);
// The pause after a completed document's rewrite: this many times the rewrite's own time (at
// least the configured interval, at most the limit, which bounds how long a finished job
// waits for it).
constexpr int kCompletedRewriteShare = 10;
constexpr std::chrono::steady_clock::duration kCompletedPauseLimit = std::chrono::seconds(2);
// A Job element takes about 450 bytes as the server writes it, so 256 MiB hold some 600,000
// jobs (read in about a gigabyte); a larger file is not one of our documents and is set aside
// unread rather than taking the memory of the whole machine.
constexpr qint64 kMaxDocumentBytes = qint64(256) << 20;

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
//
// A document is read in one pass with a stream reader: a parsed tree would take some fifty
// times the document's size (2.6 GB for 100,000 jobs), the stream only the values it keeps.
// What is read matches the document model: the Session elements directly below the first
// ServerQueue element of the root, every Job element anywhere below it, and of each the
// "value" attribute of its first child element of each name.

// The child elements whose values a Job or Session element gives.
enum Field {
    kTaskID,
    kSessionID,
    kStatus,
    kDescription,
    kRenderTime,
    kStartTime,
    kErrorCode,
    kErrorMessage,
    kAgent,
    kType,
    kDataType,
    kFieldCount
};
constexpr const char* kFieldNames[kFieldCount] = {
    "TaskID",    "SessionID",    "Status", "Description", "RenderTime", "StartTime",
    "ErrorCode", "ErrorMessage", "Agent",  "Type",        "DataType"};
constexpr std::initializer_list<Field> kJobFields = {kTaskID, kSessionID, kDescription, kType,
                                                     kStatus};
constexpr std::initializer_list<Field> kOutcomeFields = {kRenderTime, kStartTime, kErrorCode,
                                                         kErrorMessage, kAgent};
// How much of a value a log line shows: ids are 36 characters; a longer value is no id.
constexpr int kShownValueChars = 64;

// The values of one Job or Session element; a field without a value had no such child.
using Fields = std::array<std::optional<QString>, kFieldCount>;

int FieldOf(QStringView name) {
    for (int i = 0; i < kFieldCount; ++i) {
        if (name == QLatin1String(kFieldNames[i])) return i;
    }
    return -1;
}

QString ValueOf(const Fields& fields, Field field) {
    return fields[field].value_or(QString());
}

// The first of the fields the element lacks; empty when it has them all.
QString MissingField(const Fields& fields, std::initializer_list<Field> wanted) {
    for (Field field : wanted) {
        if (!fields[field]) return QLatin1String(kFieldNames[field]);
    }
    return QString();
}

// Why an id value cannot be used (it is no id, or the null id); empty when it can.
QString IdFault(const Fields& fields, Field field) {
    const QString text = ValueOf(fields, field);
    if (!fhnr::Uuid::fromString(text).isNull()) return QString();
    return QStringLiteral("%1 '%2' is no id")
        .arg(QLatin1String(kFieldNames[field]), text.left(kShownValueChars));
}

// Why a Job element cannot be restored; empty when it can.
QString JobFault(const Fields& job, int which) {
    QString missing = MissingField(job, kJobFields);
    if (missing.isEmpty() && which == QueueDocuments::CompletedDocument)
        missing = MissingField(job, kOutcomeFields);
    if (!missing.isEmpty()) return QStringLiteral("it has no <%1> element").arg(missing);
    const QString task = IdFault(job, kTaskID);
    return task.isEmpty() ? IdFault(job, kSessionID) : task;
}

QueueDocuments::Entry ReadJob(const Fields& job, int which) {
    QueueDocuments::Entry entry;
    TaskDetails& details = entry.details;
    details.taskID = fhnr::Uuid::fromString(ValueOf(job, kTaskID));
    details.sessionID = fhnr::Uuid::fromString(ValueOf(job, kSessionID));
    details.description = ValueOf(job, kDescription);
    entry.type = ValueOf(job, kType);
    const bool outcome = MissingField(job, kOutcomeFields).isEmpty();
    if (which == QueueDocuments::ActiveDocument && outcome) {
        const QString word = ValueOf(job, kStatus);
        entry.finished = word == QLatin1String("Completed") || word == QLatin1String("Failed") ||
                         word == QLatin1String("Cancelled");
    }
    if (which == QueueDocuments::CompletedDocument || entry.finished) {
        details.renderTime = static_cast<int>(UnsignedOf(ValueOf(job, kRenderTime)));
        details.errorCode = static_cast<int>(UnsignedOf(ValueOf(job, kErrorCode)));
        details.startTime = ValueOf(job, kStartTime);
        details.agent = ValueOf(job, kAgent);
        details.errorMessage = ValueOf(job, kErrorMessage);
        details.status = StatusOfWord(ValueOf(job, kStatus));
    }
    return entry;
}

// The Session and Job elements of a document, in document order.
struct QueueElements {
    std::vector<Fields> sessions;
    std::vector<Fields> jobs;
};

// Reads the whole document; false with a reason when it is not well-formed or not a queue
// document (its root is not ServerQueueDocument, or holds no ServerQueue element).
bool ReadQueueElements(const QByteArray& bytes, QueueElements* out, QString* error) {
    // Each open element, root first: the record its child elements give values to, if any.
    struct Open {
        std::vector<Fields>* records;
        std::size_t index;
    };
    std::vector<Open> open;
    QString rootName;
    bool queueSeen = false;  // the first ServerQueue element below the root has started
    bool inQueue = false;    // ... and has not ended yet
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            open.pop_back();
            if (open.size() == 1) inQueue = false;
            continue;
        }
        if (token != QXmlStreamReader::StartElement) continue;
        const QStringView name = xml.qualifiedName();
        const int field = FieldOf(name);
        if (field >= 0 && !open.empty() && open.back().records) {
            std::optional<QString>& value = (*open.back().records)[open.back().index][field];
            if (!value) value = xml.attributes().value(QLatin1String("value")).toString();
        }
        Open element{nullptr, 0};
        if (open.empty()) {
            rootName = name.toString();
        } else if (open.size() == 1 && !queueSeen && name == QLatin1String("ServerQueue")) {
            queueSeen = inQueue = true;
        } else if (inQueue && name == QLatin1String("Job")) {
            out->jobs.emplace_back();
            element = {&out->jobs, out->jobs.size() - 1};
        } else if (inQueue && open.size() == 2 && name == QLatin1String("Session")) {
            out->sessions.emplace_back();
            element = {&out->sessions, out->sessions.size() - 1};
        }
        open.push_back(element);
    }
    if (xml.hasError()) {
        *error = QStringLiteral("%1 at line %2, column %3")
                     .arg(xml.errorString())
                     .arg(xml.lineNumber())
                     .arg(xml.columnNumber());
        return false;
    }
    // Another program's document, or the wrong file under this name: loading it as an empty
    // queue would delete it at the next save, so it is set aside like a damaged one.
    if (rootName != QLatin1String("ServerQueueDocument") || !queueSeen) {
        *error = QStringLiteral("the root element <%1> holds no queue").arg(rootName);
        return false;
    }
    return true;
}

// Parses a queue document into *out. Entries that cannot be restored are left out, each with
// a line in *skipped. A document that is not a queue document, or none of whose jobs can be
// restored, fails: loading it as an empty queue would delete it at the next save, so it is
// set aside like a damaged one.
bool ParseQueueDocument(const QByteArray& bytes, int which, QueueDocuments::Contents* out,
                        QStringList* skipped, QString* error) {
    QueueElements elements;
    if (!ReadQueueElements(bytes, &elements, error)) return false;
    QueueDocuments::Contents parsed;
    for (std::size_t i = 0; i < elements.sessions.size(); ++i) {
        const Fields& session = elements.sessions[i];
        const QString fault = IdFault(session, kSessionID);
        if (!fault.isEmpty()) {
            *skipped << QStringLiteral("session %1 skipped: %2").arg(i + 1).arg(fault);
            continue;
        }
        parsed.sessions.push_back({fhnr::Uuid::fromString(ValueOf(session, kSessionID)),
                                   ValueOf(session, kDescription), ValueOf(session, kDataType)});
    }
    for (std::size_t i = 0; i < elements.jobs.size(); ++i) {
        const QString fault = JobFault(elements.jobs[i], which);
        if (!fault.isEmpty()) {
            *skipped << QStringLiteral("job %1 skipped: %2").arg(i + 1).arg(fault);
            continue;
        }
        parsed.jobs.push_back(ReadJob(elements.jobs[i], which));
    }
    if (!elements.jobs.empty() && parsed.jobs.empty()) {
        *error = QStringLiteral("none of its %1 jobs can be restored").arg(elements.jobs.size());
        return false;
    }
    *out = std::move(parsed);
    return true;
}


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

// The queues as they stood under the server lock, with what the texts need besides the jobs.
struct QueueDocuments::Snapshot {
    std::uint64_t seq = 0;  // the changes it reflects
    std::uint64_t finishedStamp = 0;  // the stamp of the last finished job
    std::shared_ptr<const std::unordered_set<fhnr::Uuid>> completedOnDisk;
    std::vector<PlacedJob> jobs[2];  // the active document's (active, pending), the finished
    std::unordered_map<fhnr::Uuid, QByteArray> sessions;  // the Session element of each
};

struct QueueDocuments::Texts {
    std::uint64_t seq = 0;
    bool withCompleted = false;  // false: only the active document is written
    bool keepsFinished = false;  // the active text holds finished jobs (see BuildTexts)
    QByteArray text[2];          // empty: the document is removed
    std::unordered_set<fhnr::Uuid> completedIDs;  // the jobs text[CompletedDocument] holds
    std::uint64_t finishedStamp = 0;  // the stamp of the last finished job it holds
};

struct QueueDocuments::DocumentWrite {
    GroupCommit::Ticket ticket = 0;      // 0: nothing to write (the text is on disk)
    GroupCommit::Placement placement;    // staged writes: whether it was put in place
    // Staged writes: filled by the commit thread; read only after the commit is waited for.
    FileResult result = FileResult::Success();
};

// --- construction ---------------------------------------------------------------------------

QueueDocuments::QueueDocuments(IJobServer* owner, Collect collect)
    : m_owner(owner), m_collect(std::move(collect)) {
    m_saver = std::thread([this] { SaverLoop(); });
}

QueueDocuments::~QueueDocuments() {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        m_stopSaver = true;
    }
    m_saveWanted.notify_all();
    m_saver.join();
}

QString QueueDocuments::PathOf(const char* name) const {
    return m_owner->QueueFolder().PathOf(QLatin1String(name));
}

// --- saving ----------------------------------------------------------------------------------

std::uint64_t QueueDocuments::MarkChanged() {
    std::uint64_t change;
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        change = ++m_changeSeq;
    }
    m_saveWanted.notify_one();
    return change;
}

std::uint64_t QueueDocuments::ChangeCount() {
    std::lock_guard<std::mutex> guard(m_saveMutex);
    return m_changeSeq;
}

void QueueDocuments::SaverLoop() {
    std::unique_lock<std::mutex> lock(m_saveMutex);
    for (;;) {
        auto wanted = [this] { return m_stopSaver || m_changeSeq > m_attemptedSeq; };
        if (m_writtenSeq[CompletedDocument] < m_changeSeq && m_attemptedSeq >= m_changeSeq) {
            // Only the completed document is behind: it is written when its turn comes.
            m_saveWanted.wait_until(lock, m_nextCompletedSave, wanted);
        } else {
            m_saveWanted.wait_for(lock, kRetryAfterFailure, wanted);
        }
        if (m_stopSaver) return;
        const bool behind = m_writtenSeq[ActiveDocument] < m_changeSeq ||
                            m_writtenSeq[CompletedDocument] < m_changeSeq;
        if (!behind) continue;
        // Changes that come in a burst are gathered into one save; whoever must see them on
        // disk sooner (a flush, a task list, a job's start) saves them itself at once.
        m_saveWanted.wait_for(lock, kGatherChanges, [this] { return m_stopSaver; });
        if (m_stopSaver) return;
        const bool completedDue = std::chrono::steady_clock::now() >= m_nextCompletedSave;
        lock.unlock();
        Save(completedDue);
        lock.lock();
    }
}

bool QueueDocuments::CompletedDue() {
    std::lock_guard<std::mutex> guard(m_saveMutex);
    return std::chrono::steady_clock::now() >= m_nextCompletedSave;
}

bool QueueDocuments::WaitSaved(std::uint64_t change) {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        if (m_writtenSeq[ActiveDocument] >= change) return true;
    }
    return Save(CompletedDue());
}

bool QueueDocuments::Flush() { return Save(true); }

void QueueDocuments::SetCompletedSaveInterval(int ms) {
    std::lock_guard<std::mutex> guard(m_saveMutex);
    m_completedInterval = std::chrono::milliseconds(ms);
}

bool QueueDocuments::UpToDate(const Texts& texts) const {
    if (m_writtenSeq[ActiveDocument] < texts.seq) return false;
    return !texts.withCompleted || m_writtenSeq[CompletedDocument] >= texts.seq;
}

void QueueDocuments::BuildTexts(Texts* texts, std::vector<QByteArray> pieces[2]) {
    Snapshot snapshot;
    TakeSnapshot(&snapshot, texts->withCompleted);
    texts->seq = snapshot.seq;
    texts->finishedStamp = snapshot.finishedStamp;
    std::vector<PlacedJob>& active = snapshot.jobs[ActiveDocument];
    const std::vector<PlacedJob>& finished = snapshot.jobs[CompletedDocument];
    if (texts->withCompleted) {
        for (const PlacedJob& job : finished) texts->completedIDs.insert(job.values->taskID);
    } else {
        // The completed document stays as it is on disk, so the active one keeps every
        // finished job that document does not hold yet: a job is always on disk somewhere.
        const auto& onDisk = snapshot.completedOnDisk;
        const std::size_t queued = active.size();
        for (const PlacedJob& job : finished) {
            if (!onDisk || onDisk->count(job.values->taskID) == 0) active.push_back(job);
        }
        texts->keepsFinished = active.size() > queued;
    }
    std::lock_guard<std::mutex> building(m_buildMutex);
    for (int which : {ActiveDocument, CompletedDocument}) {
        if (which == CompletedDocument && !texts->withCompleted) continue;
        if (snapshot.jobs[which].empty())
            m_jobTexts[which].clear();
        else
            pieces[which] = RenderPieces(which, snapshot.jobs[which], snapshot.sessions);
    }
}

bool QueueDocuments::Save(bool withCompleted) {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        if (m_writtenSeq[ActiveDocument] >= m_changeSeq &&
            (!withCompleted || m_writtenSeq[CompletedDocument] >= m_changeSeq))
            return true;
    }
    Texts texts;
    texts.withCompleted = withCompleted;
    std::vector<QByteArray> pieces[2];
    BuildTexts(&texts, pieces);
    // Joined without the server lock: the pieces are shared copies of texts built under it.
    for (int which : {ActiveDocument, CompletedDocument})
        if (!pieces[which].empty()) texts.text[which] = JoinPieces(pieces[which]);

    std::unique_lock<std::mutex> lock(m_saveMutex);
    m_saveDone.wait(lock, [this] { return !m_writing; });
    if (UpToDate(texts)) return true;
    m_writing = true;
    // A document that is newer on disk than these texts is left alone.
    const bool writeCompleted =
        texts.withCompleted && m_writtenSeq[CompletedDocument] < texts.seq;
    // The active document also when it still holds finished jobs the completed one now has
    // (unless it is newer than these texts).
    const bool writeActive =
        m_writtenSeq[ActiveDocument] < texts.seq ||
        (writeCompleted && m_activeKeepsFinished && m_writtenSeq[ActiveDocument] == texts.seq);
    lock.unlock();
    // Both documents in one commit, the completed one put in place first and the active one
    // (rewritten or removed) only if it was: the finished jobs the active document on disk
    // carries are then already in the completed one. Whether the completed write succeeded is
    // known only once its commit is done, so the active document is never touched before.
    const auto commitStart = std::chrono::steady_clock::now();
    DocumentWrite completed;
    DocumentWrite active;
    if (writeCompleted)
        StartWrite(CompletedDocument, texts.text[CompletedDocument], nullptr, &completed);
    if (writeActive)
        StartWrite(ActiveDocument, texts.text[ActiveDocument], completed.placement, &active);
    GroupCommit::Instance().Wait(std::max(completed.ticket, active.ticket));
    const auto completedTime = std::chrono::steady_clock::now() - commitStart;
    const bool completedOk =
        !writeCompleted || FinishWrite(CompletedDocument, texts.text[CompletedDocument], completed);
    const bool activeOk =
        completedOk &&
        (!writeActive || FinishWrite(ActiveDocument, texts.text[ActiveDocument], active));
    lock.lock();
    m_writing = false;
    if (writeCompleted && completedOk) {
        m_writtenSeq[CompletedDocument] = texts.seq;
        m_completedOnDisk = std::make_shared<const std::unordered_set<fhnr::Uuid>>(
            std::move(texts.completedIDs));
        m_completedOnDiskStamp = texts.finishedStamp;
        // A longer rewrite waits longer for the next one (up to the limit), so rewriting the
        // completed document takes a bounded share of the saver's time however long the
        // document grows; never less than the configured interval.
        const auto pause =
            m_completedInterval.count() == 0
                ? m_completedInterval
                : std::max<std::chrono::steady_clock::duration>(
                      m_completedInterval,
                      std::min<std::chrono::steady_clock::duration>(
                          completedTime * kCompletedRewriteShare, kCompletedPauseLimit));
        m_nextCompletedSave = std::chrono::steady_clock::now() + pause;
    }
    if (writeActive && activeOk) {
        m_writtenSeq[ActiveDocument] = texts.seq;
        m_activeKeepsFinished = texts.keepsFinished;
    }
    if (!activeOk) {
        // The saver tries again after a pause, not at once.
        m_nextCompletedSave = std::max(m_nextCompletedSave,
                                       std::chrono::steady_clock::now() + kRetryAfterFailure);
    }
    m_attemptedSeq = std::max(m_attemptedSeq, texts.seq);
    const bool ok = activeOk && UpToDate(texts);
    m_saveDone.notify_all();
    return ok;
}

void QueueDocuments::ForgetWritten() {
    std::lock_guard<std::mutex> guard(m_saveMutex);
    m_lastWritten[ActiveDocument].reset();
    m_lastWritten[CompletedDocument].reset();
}


void QueueDocuments::StartWrite(int which, const QByteArray& text,
                                const std::shared_ptr<FileResult>& after, DocumentWrite* write) {
    std::optional<QByteArray>& last = m_lastWritten[which];
    if (last && *last == text) return;
    const bool active = which == ActiveDocument;
    const FolderHandle folder = m_owner->QueueFolder();
    const QString document = QLatin1String(active ? kActiveDocument : kCompletedDocument);
    const QString backup = QLatin1String(active ? kActiveBackup : kCompletedBackup);
    write->placement = GroupCommit::NewPlacement();
    FileResult* result = &write->result;
    auto done = [result](const FileResult& outcome, const QString&) { *result = outcome; };
    GroupCommit& commit = GroupCommit::Instance();
    // An empty text: the document goes, in its turn within the commit like a write.
    write->ticket =
        text.isEmpty()
            ? commit.StageRemoval(folder, document, backup, done, write->placement, after)
            : commit.StageDocument(folder, document, backup, text, done, write->placement, after);
}

bool QueueDocuments::FinishWrite(int which, const QByteArray& text, const DocumentWrite& write) {
    if (write.ticket == 0) return true;  // the text on disk already
    const FileResult& result = write.result;
    QString& lastError = m_lastSaveError[which];
    if (!result) {
        // The saver retries every second: one record per distinct error, not one a second.
        if (result.error != lastError) {
            const QString path =
                PathOf(which == ActiveDocument ? kActiveDocument : kCompletedDocument);
            const QString what = text.isEmpty()
                                     ? QStringLiteral("Cannot remove the queue document %1: %2")
                                     : QStringLiteral("Cannot save the queue document %1: %2");
            LogMessage(LM_ERROR, kServerSource, what.arg(path, result.error));
            lastError = result.error;
        }
        m_lastWritten[which].reset();
        return false;
    }
    lastError.clear();
    m_lastWritten[which] = text;
    return true;
}

// --- building documents --------------------------------------------------------------------

void QueueDocuments::TakeSnapshot(Snapshot* snapshot, bool allFinished) {
    ServerGuard serverGuard(m_owner->ServerLock());
    std::uint64_t finishedAfter = 0;
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        snapshot->seq = m_changeSeq;
        snapshot->completedOnDisk = m_completedOnDisk;
        if (!allFinished) finishedAfter = m_completedOnDiskStamp;
    }
    snapshot->finishedStamp = m_collect(&snapshot->jobs[ActiveDocument],
                                        &snapshot->jobs[CompletedDocument], finishedAfter);
    TakeSessionTexts(snapshot);
}

void QueueDocuments::TakeSessionTexts(Snapshot* snapshot) {
    const std::uint64_t round = ++m_sessionRounds;
    for (const std::vector<PlacedJob>& jobs : snapshot->jobs) {
        const fhnr::Uuid* previous = nullptr;
        for (const PlacedJob& job : jobs) {
            const fhnr::Uuid& session = job.values->sessionID;
            if (previous && *previous == session) continue;
            previous = &session;
            SessionText& text = SessionTextOf(session);
            if (text.round == round) continue;
            text.round = round;
            snapshot->sessions.emplace(session, text.text);
        }
    }
    // Sessions whose last job left are forgotten now and then, not at every snapshot.
    if (m_sessionTexts.size() <= 2 * snapshot->sessions.size() + kSessionTextsSlack) return;
    for (auto it = m_sessionTexts.begin(); it != m_sessionTexts.end();) {
        if (it->second.round != round)
            it = m_sessionTexts.erase(it);
        else
            ++it;
    }
}

QueueDocuments::SessionText& QueueDocuments::SessionTextOf(const fhnr::Uuid& sessionID) {
    static const char kIndent[] = "      ";
    auto found = m_sessionTexts.find(sessionID);
    if (found != m_sessionTexts.end()) return found->second;
    // A session without a name entry is written with empty values, so its jobs survive.
    const IJobServer::SessionInfo session = m_owner->GetSessionInfo(sessionID);
    QString out;
    out += QLatin1String("    <Session>\n");
    AppendValue(out, kIndent, "SessionID", sessionID.toString());
    AppendValue(out, kIndent, "Description", session.name);
    AppendValue(out, kIndent, "DataType", session.dataType);
    out += QLatin1String("    </Session>\n");
    SessionText& text = m_sessionTexts[sessionID];
    text.text = out.toUtf8();
    return text;
}

void QueueDocuments::SessionChanged(const fhnr::Uuid& sessionID) {
    m_sessionTexts.erase(sessionID);
}

QByteArray QueueDocuments::RenderJob(const TaskDetails& details, const QString& type) {
    static const char kIndent[] = "      ";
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
    return out.toUtf8();
}

const QByteArray& QueueDocuments::JobTextOf(int which, const PlacedJob& job,
                                            std::uint64_t build) {
    // One look-up: the entry is made here when the job is new to this document.
    JobText& entry = m_jobTexts[which][job.values->taskID];
    entry.build = build;
    if (entry.values != job.values || entry.place != job.place || entry.text.isEmpty()) {
        entry.values = job.values;
        entry.place = job.place;
        entry.text = RenderJob(DetailsOf(*job.values, job.place), job.values->type);
    }
    return entry.text;
}

std::vector<QByteArray> QueueDocuments::RenderPieces(
    int which, const std::vector<PlacedJob>& jobs,
    const std::unordered_map<fhnr::Uuid, QByteArray>& sessions) {
    std::vector<QByteArray> pieces;
    pieces.reserve(jobs.size() + 8);
    pieces.push_back(QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<ServerQueueDocument type=\"queue\" name=\"render task queue\">\n"
        "  <ServerQueue>\n"));
    std::unordered_set<fhnr::Uuid> sessionsWritten;
    const std::uint64_t build = ++m_builds[which];
    for (const PlacedJob& job : jobs) {
        // Each Session element stands just before the first Job of its session.
        const fhnr::Uuid& session = job.values->sessionID;
        if (sessionsWritten.insert(session).second) pieces.push_back(sessions.at(session));
        pieces.push_back(JobTextOf(which, job, build));
    }
    // Jobs that left the document are forgotten: their texts were not used by this build.
    JobTexts& cache = m_jobTexts[which];
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.build != build)
            it = cache.erase(it);
        else
            ++it;
    }
    pieces.push_back(QByteArrayLiteral("  </ServerQueue>\n</ServerQueueDocument>\n"));
    return pieces;
}

QByteArray QueueDocuments::JoinPieces(const std::vector<QByteArray>& pieces) {
    qsizetype size = 0;
    for (const QByteArray& piece : pieces) size += piece.size();
    QByteArray text;
    text.reserve(size);
    for (const QByteArray& piece : pieces) text += piece;
    return text;
}

QByteArray QueueDocuments::Build(int which) {
    if (which != ActiveDocument && which != CompletedDocument) return QByteArray();
    Snapshot snapshot;
    TakeSnapshot(&snapshot, true);
    std::vector<QByteArray> pieces;
    {
        std::lock_guard<std::mutex> building(m_buildMutex);
        pieces = RenderPieces(which, snapshot.jobs[which], snapshot.sessions);
    }
    return JoinPieces(pieces);
}

// --- reading ---------------------------------------------------------------------------------

QueueDocuments::Contents QueueDocuments::Read(int which) {
    const bool active = which == ActiveDocument;
    const QString name = QLatin1String(active ? kActiveDocument : kCompletedDocument);
    Contents contents;
    const DocumentLoad load = LoadDocumentWithBackup(
        m_owner->QueueFolder(), name, QLatin1String(active ? kActiveBackup : kCompletedBackup),
        kMaxDocumentBytes, [&contents, which, &name](const QByteArray& bytes, QString* error) {
            QStringList skipped;
            const bool parsed = ParseQueueDocument(bytes, which, &contents, &skipped, error);
            for (const QString& entry : skipped) {
                LogMessage(LM_WARNING, kServerSource,
                           QStringLiteral("Queue document %1: %2").arg(name, entry));
            }
            return parsed;
        });
    for (const QString& error : load.errors)
        LogMessage(LM_ERROR, kServerSource, QStringLiteral("Queue document: ") + error);
    contents.backupFound = load.backupFound;
    if (which == CompletedDocument && load.source != DocumentLoad::Source::None) {
        auto ids = std::make_shared<std::unordered_set<fhnr::Uuid>>();
        for (const Entry& entry : contents.jobs) ids->insert(entry.details.taskID);
        std::lock_guard<std::mutex> guard(m_saveMutex);
        m_completedOnDisk = std::move(ids);
    }
    return contents;
}
