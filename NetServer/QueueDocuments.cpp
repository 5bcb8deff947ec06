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
#include <QDomDocument>
#include <QFile>
#include <algorithm>
#include <chrono>

#include "NetServer/ServerLog.h"
#include "NetUtils/DocumentFiles.h"

const char QueueDocuments::kActiveDocument[] = "Server_Active_Queue.fhx";
const char QueueDocuments::kActiveBackup[] = "Server_Active_Queue.bak";
const char QueueDocuments::kCompletedDocument[] = "Server_Completed_Queue.fhx";
const char QueueDocuments::kCompletedBackup[] = "Server_Completed_Queue.bak";

namespace {

using ServerGuard = ACE_Guard<ACE_Recursive_Thread_Mutex>;

const QString kServerSource = QStringLiteral("Server");
constexpr auto kRetryAfterFailure = std::chrono::milliseconds(1000);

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

QString ValueOf(const QDomElement& parent, const char* child) {
    return parent.firstChildElement(QLatin1String(child)).attribute(QStringLiteral("value"));
}

bool HasChildren(const QDomElement& parent, std::initializer_list<const char*> children) {
    for (const char* child : children) {
        if (parent.firstChildElement(QLatin1String(child)).isNull()) return false;
    }
    return true;
}

bool ParseQueueDocument(const QByteArray& bytes, int which, QueueDocuments::Contents* out,
                        QString* error) {
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(bytes, true, &message, &line, &column)) {
        *error = QStringLiteral("%1 at line %2, column %3").arg(message).arg(line).arg(column);
        return false;
    }
    QueueDocuments::Contents parsed;
    // Another program's document, or the wrong file under this name: loading it as an empty
    // queue would delete it at the next save, so it is set aside like a damaged one.
    const QDomElement root = document.documentElement();
    const QDomElement queue = root.firstChildElement(QStringLiteral("ServerQueue"));
    if (root.tagName() != QLatin1String("ServerQueueDocument") || queue.isNull()) {
        *error = QStringLiteral("the root element <%1> holds no queue").arg(root.tagName());
        return false;
    }
    {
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
            if (which == QueueDocuments::CompletedDocument &&
                !HasChildren(job, {"RenderTime", "StartTime", "ErrorCode", "ErrorMessage",
                                   "Agent"}))
                continue;
            QueueDocuments::Entry entry;
            TaskDetails& details = entry.details;
            details.taskID = fhnr::Uuid::fromString(ValueOf(job, "TaskID"));
            details.sessionID = fhnr::Uuid::fromString(ValueOf(job, "SessionID"));
            details.description = ValueOf(job, "Description");
            entry.type = ValueOf(job, "Type");
            if (which == QueueDocuments::CompletedDocument) {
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


// True when both records give the same Job element (the fields a queue document holds).
bool SameWrittenValues(const TaskDetails& a, const TaskDetails& b) {
    return a.taskID == b.taskID && a.sessionID == b.sessionID && a.status == b.status &&
           a.renderTime == b.renderTime && a.errorCode == b.errorCode &&
           a.description == b.description && a.startTime == b.startTime &&
           a.errorMessage == b.errorMessage && a.agent == b.agent;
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

struct QueueDocuments::Texts {
    std::uint64_t seq = 0;
    QByteArray text[2];  // empty: the document is removed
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
    return QDir(m_owner->QueueFolder()).filePath(QLatin1String(name));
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
        m_saveWanted.wait_for(lock, kRetryAfterFailure,
                              [this] { return m_stopSaver || m_changeSeq > m_attemptedSeq; });
        if (m_stopSaver) return;
        if (m_changeSeq <= m_writtenSeq) continue;
        lock.unlock();
        Flush();
        lock.lock();
    }
}

bool QueueDocuments::WaitSaved(std::uint64_t change) {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        if (m_writtenSeq >= change) return true;
    }
    return Flush();
}

bool QueueDocuments::Flush() {
    {
        std::lock_guard<std::mutex> guard(m_saveMutex);
        if (m_writtenSeq >= m_changeSeq) return true;
    }
    Texts texts;
    std::vector<QByteArray> pieces[2];
    {
        ServerGuard serverGuard(m_owner->ServerLock());
        {
            std::lock_guard<std::mutex> guard(m_saveMutex);
            texts.seq = m_changeSeq;
        }
        std::vector<TaskDetails> records[2];
        m_collect(&records[ActiveDocument], &records[CompletedDocument]);
        for (int which : {ActiveDocument, CompletedDocument}) {
            if (!records[which].empty()) pieces[which] = BuildPieces(which, records[which]);
            else m_jobTexts[which].clear();
        }
    }
    // Joined without the server lock: the pieces are shared copies of texts built under it.
    for (int which : {ActiveDocument, CompletedDocument})
        if (!pieces[which].empty()) texts.text[which] = JoinPieces(pieces[which]);
    std::unique_lock<std::mutex> lock(m_saveMutex);
    m_saveDone.wait(lock, [this] { return !m_writing; });
    if (m_writtenSeq >= texts.seq) return true;
    m_writing = true;
    lock.unlock();
    const bool ok = WriteTexts(texts);
    lock.lock();
    m_writing = false;
    if (ok) m_writtenSeq = std::max(m_writtenSeq, texts.seq);
    m_attemptedSeq = std::max(m_attemptedSeq, texts.seq);
    m_saveDone.notify_all();
    return ok;
}

void QueueDocuments::ForgetWritten() {
    std::lock_guard<std::mutex> guard(m_saveMutex);
    m_lastWritten[ActiveDocument].reset();
    m_lastWritten[CompletedDocument].reset();
}

bool QueueDocuments::WriteTexts(const Texts& texts) {
    // The completed document first: a job that left the active document is already in it.
    const bool completed = WriteDocument(CompletedDocument, texts.text[CompletedDocument]);
    const bool active = WriteDocument(ActiveDocument, texts.text[ActiveDocument]);
    return completed && active;
}

bool QueueDocuments::WriteDocument(int which, const QByteArray& text) {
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
    if (!result) {
        LogMessage(LM_ERROR, kServerSource,
                   QStringLiteral("Cannot save the queue document %1: %2").arg(path, result.error));
        last.reset();
        return false;
    }
    last = text;
    return true;
}

// --- building documents --------------------------------------------------------------------

void QueueDocuments::AppendSessionAndJob(std::vector<QByteArray>& pieces, int which,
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

std::vector<QByteArray> QueueDocuments::BuildPieces(int which,
                                                   const std::vector<TaskDetails>& records) {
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
    std::vector<QByteArray> pieces;
    {
        ServerGuard guard(m_owner->ServerLock());
        std::vector<TaskDetails> records[2];
        m_collect(&records[ActiveDocument], &records[CompletedDocument]);
        pieces = BuildPieces(which, records[which]);
    }
    return JoinPieces(pieces);
}

// --- reading ---------------------------------------------------------------------------------

QueueDocuments::Contents QueueDocuments::Read(int which) {
    const bool active = which == ActiveDocument;
    Contents contents;
    const DocumentLoad load = LoadDocumentWithBackup(
        PathOf(active ? kActiveDocument : kCompletedDocument),
        PathOf(active ? kActiveBackup : kCompletedBackup),
        [&contents, which](const QByteArray& bytes, QString* error) {
            return ParseQueueDocument(bytes, which, &contents, error);
        });
    for (const QString& error : load.errors)
        LogMessage(LM_ERROR, kServerSource, QStringLiteral("Queue document: ") + error);
    contents.backupFound = load.backupFound;
    return contents;
}
