// Session store: sessions, tasks, task records and their queries.
//
// Task records keep the client's creation order, which replies show and SwapTaskRecords
// changes. They live in a map keyed by a sequence number (the order) with a hash index from task
// id to the sequence numbers of its records, so look-ups by id do not scan the records and a
// swap only exchanges two entries. A task id may have several records (created under two
// sessions); "the record of a task" is always the first of them in sequence order.
//
// File writes happen before or after the server lock is taken, never under it; the lock only
// covers the in-memory state. Destroying a session renames its folder aside under the lock (so
// a session created again with the same id starts from an empty folder) and removes the
// renamed folder after releasing it.
//
// Every file operation starts from the working folder's descriptor: a session folder is
// opened (or made) below it by its id with O_NOFOLLOW, and the files are made, read and
// renamed below the session folder's descriptor. Where folders are made, a link in a folder's
// place is unlinked and the folder made again, in a loop, so a link that comes back between
// the two steps is unlinked again, never followed; after kFolderAttempts the operation gives
// up and says so.
#include "NetServer/SessionsManager.h"

#include <ace/Guard_T.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <atomic>

#include "NetServer/FileRemovals.h"
#include "NetServer/NetServerImpl.h"
#include "NetServer/RenderBin.h"
#include "NetServer/ServerLog.h"
#include "NetServer/ServerSettings.h"
#include "NetServer/SettingsSaver.h"
#include "NetServer/StoreFiles.h"
#include "NetUtils/Folders.h"
#include "NetUtils/GroupCommit.h"

namespace {
const QString kSource = QStringLiteral("SessionsManager");
// DestroySession gives this prefix to folders it moves aside and Open removes whatever still
// carries it, so both have to use the same text.
const char kRemovingPrefix[] = ".removing-";
const char kIncomingFolder[] = ".incoming";
using Guard = ACE_Guard<ACE_Recursive_Thread_Mutex>;
// How often a folder is made again when a link keeps taking its place before the operation
// gives up: another program that plants links faster than this is refused, never followed.
constexpr int kFolderAttempts = 8;

// What the link at the entry leads to, as its text says (the link is not followed).
QString LinkText(const FolderHandle& parent, const QString& name) {
    // readlinkat writes no terminating zero, so the text is cut by the returned size and not read
    // as a C string. The result is for the log record: a link that cannot be read gives "?" and
    // does not stop the caller.
    char target[PATH_MAX];
    const ssize_t size =
        ::readlinkat(parent.Fd(), QFile::encodeName(name).constData(), target, sizeof target);
    return size < 0 ? QStringLiteral("?") : QFile::decodeName(QByteArray(target, int(size)));
}

// The folder at the entry `name` of parent, opened without following a link. With create, it
// is made (0700) when missing, and a link in its place is removed (what it leads to is left
// alone) and the folder made instead; a link that comes back meanwhile is removed again, at
// most kFolderAttempts times, then the folder is refused. Without create, a link is refused.
FileResult OpenStoreFolder(const FolderHandle& parent, const QString& name, bool create,
                           const fhnr::Uuid& sessionID, FolderHandle* out) {
    FileResult opened = parent.OpenFolder(name, create, out);
    QString target;
    int removed = 0;
    // The loop reads the errno left by the last OpenFolder, so nothing that may change errno
    // belongs between that call and this test. ELOOP is the one failure that is retried; others,
    // such as a missing permission, leave at once. With eight attempts the folder is tried at most
    // nine times: once before the loop and once after each removal.
    while (!opened && create && errno == ELOOP && removed < kFolderAttempts) {
        // The target has to be read before the link is removed. It is taken for the first link
        // alone, and that is the one the warning at the end names.
        if (removed == 0) target = LinkText(parent, name);
        const FileResult gone = parent.Remove(name);
        if (!gone)
            return FileResult::Failure(
                QStringLiteral("%1 is a symbolic link that cannot be removed: %2")
                    .arg(parent.PathOf(name), gone.error));
        ++removed;
        // Made at once after the removal; the record comes after, outside the window.
        opened = parent.OpenFolder(name, create, out);
    }
    // No link was met, so the first result goes back unchanged, failures included. Callers that
    // look at errno afterwards depend on nothing being logged on this path.
    if (removed == 0) return opened;
    if (!opened) {
        return FileResult::Failure(
            QStringLiteral("%1 (a link came back there each of the %2 times it was removed)")
                .arg(opened.error)
                .arg(removed));
    }
    LogTaskMessage(LM_WARNING, kSource, sessionID, fhnr::Uuid(),
                   QStringLiteral("Session folder %1 was a symbolic link to %2: the link "
                                  "is removed and a folder made in its place")
                       .arg(parent.PathOf(name), target));
    return opened;
}

}  // namespace

const char SessionsManager::kSessionDataFile[] = "session.dat";
const char SessionsManager::kResourceDocument[] = "Resources.fhx";
const char SessionsManager::kResourceBackup[] = "Resources.bak";

// Maps the store's state to the status shown to clients: a task that is merely created is Pending
// and becomes Active once queued. The switch has no default, so a compiler that checks enum
// switches can point out a new state left out here. The return after it covers a value outside the
// enum and answers Failed.
TaskDetails::Status StatusForState(SessionTaskState state) {
    switch (state) {
        case SessionTaskState::Created:
            return TaskDetails::Pending;
        case SessionTaskState::Queued:
            return TaskDetails::Active;
        case SessionTaskState::Completed:
            return TaskDetails::Completed;
        case SessionTaskState::Failed:
            return TaskDetails::Failed;
        case SessionTaskState::Cancelled:
            return TaskDetails::Cancelled;
    }
    return TaskDetails::Failed;
}

// The owner is dereferenced at once, so it must not be null. The store uses the owner's mutex
// itself, not a copy, so the owner has to outlive the store.
SessionsManager::SessionsManager(NetServerImpl* owner) : SessionsManager(owner->ServerLock()) {}

// The saver's callback drops the result of Save, because Save itself reports a failure and keeps
// its text for LastError.
SessionsManager::SessionsManager(ACE_Recursive_Thread_Mutex& serverLock)
    : m_serverLock(serverLock),
      m_renderBin(std::make_unique<RenderBin>()),
      m_settingsSaver(std::make_unique<SettingsSaver>([] { ServerSettings::Instance()->Save(); })) {
}

SessionsManager::~SessionsManager() {
    // The outcomes of staged task data writes are noted in this store on the commit thread.
    GroupCommit::Instance().Wait(GroupCommit::Instance().LastStaged());
}

bool SessionsManager::Open(const QString& root) {
    FolderHandle folder;
    const FileResult opened = OpenOwnFolder(root, FolderOthers::MayNotWrite, true, &folder);
    if (!opened) {
        LogMessage(LM_ERROR, kSource, QStringLiteral("Session store not opened: ") + opened.error);
        return false;
    }
    return Open(folder);
}

// Must run before the other methods, since they reach their files through m_root. Leftovers are
// cleared here also because DestroySession numbers its renamed folders from 0 in each process: a
// folder left by an earlier run could otherwise hold a name needed again. A failed listing is
// logged and does not keep the store from opening.
bool SessionsManager::Open(const FolderHandle& root) {
    m_root = root;
    // Folders a crash left half-removed (links among them go as links).
    QStringList names;
    const FileResult listed = m_root.List(&names);
    if (!listed) LogMessage(LM_WARNING, kSource, listed.error);
    for (const QString& name : names) {
        if (name.startsWith(QLatin1String(kRemovingPrefix))) RemoveEntry(m_root, name);
    }
    OpenIncomingFolder();
    return true;
}

void SessionsManager::OpenIncomingFolder() {
    // Whatever is in it was on its way in when the last run ended: never put in place.
    const QString name = QLatin1String(kIncomingFolder);
    // The folder is made new only after the old entry is gone. If either step fails the store
    // still opens, with m_incomingFolder left as a closed handle.
    FileResult made =
        RemoveEntry(m_root, name)
            ? m_root.OpenFolder(name, true, &m_incomingFolder)
            : FileResult::Failure(QStringLiteral("cannot empty ") + m_root.PathOf(name));
    if (made) return;
    m_incomingFolder = FolderHandle();
    LogMessage(LM_WARNING, kSource,
               QStringLiteral("Big payloads are held in memory while they arrive: ") + made.error);
}

QString SessionsManager::SessionFolder(const fhnr::Uuid& sessionID) const {
    return m_root.PathOf(sessionID.toWString());
}

// The data file lies beside the task's result folder in the session folder. The suffix keeps the
// two apart: the folder has the bare id as its name, the file the id followed by ".dat".
QString SessionsManager::TaskDataName(const fhnr::Uuid& taskID) {
    return taskID.toWString() + QStringLiteral(".dat");
}

FileResult SessionsManager::OpenSessionFolder(const fhnr::Uuid& sessionID, bool create,
                                              FolderHandle* out) const {
    return OpenStoreFolder(m_root, sessionID.toWString(), create, sessionID, out);
}

// Goes down two levels, session and then task, and each one passes through OpenStoreFolder, so a
// link at either level is handled the same way. With create, a missing session folder is made as
// well. A failure at the first level is returned as it is, since ReadDataFile reads errno after
// this call.
FileResult SessionsManager::OpenResultFolder(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                             bool create, FolderHandle* out) const {
    FolderHandle session;
    const FileResult opened = OpenSessionFolder(sessionID, create, &session);
    if (!opened) return opened;
    return OpenStoreFolder(session, taskID.toWString(), create, sessionID, out);
}

// --- sessions --------------------------------------------------------------------------------

void SessionsManager::CreateSession(const fhnr::Uuid& sessionID, const QString& name) {
    // The folder is made while the lock is held, so a DestroySession of the same id comes wholly
    // before or wholly after it. Creating a session that exists sets its name anew and keeps the
    // folder with its files.
    Guard guard(m_serverLock);
    LogTaskMessage(LM_DEBUG, kSource, sessionID, fhnr::Uuid(),
                   QStringLiteral("CreateSession '%1'").arg(name));
    // An empty name is still an entry: keep it distinguishable from "no entry".
    m_sessionNames[sessionID] = name.isNull() ? QStringLiteral("") : name;
    NotifySessionChanged(sessionID);
    FolderHandle folder;
    const FileResult made = OpenSessionFolder(sessionID, true, &folder);
    // The session stays recorded without its folder. Later writes open the folder with create off,
    // so they fail and report it themselves; this method does not return the failure.
    if (!made) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Session folder not created: ") + made.error);
    }
}

bool SessionsManager::SetSessionData(const fhnr::Uuid& sessionID, const void* data,
                                     std::size_t size, const QString& dataType) {
    // No bytes means that just the type is recorded: a data file from an earlier call stays as it
    // is, and the call counts as a success.
    if (!data || size == 0) {
        RecordSessionDataType(sessionID, dataType);
        return true;
    }
    // Staged in the session folder itself; SetSessionData opens it again for the rename.
    FolderHandle folder;
    // A folder that cannot be opened is not reported here. The error travels on inside a failed
    // StagedFile, so the overload below does the logging and still records the type.
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    return SetSessionData(sessionID,
                          opened ? StagedFile::Write(folder, QLatin1String(kSessionDataFile),
                                                     static_cast<const char*>(data), size)
                                 : StagedFile::Failed(opened),
                          dataType);
}

bool SessionsManager::SetSessionData(const fhnr::Uuid& sessionID, StagedFile data,
                                     const QString& dataType) {
    FolderHandle folder;
    // Opening fails when the session was never created or has been destroyed meanwhile, because
    // create is off: late data must not bring a destroyed session's folder back.
    FileResult written = OpenSessionFolder(sessionID, false, &folder);
    if (written)
        written = GroupCommit::Instance().Replace(folder, QLatin1String(kSessionDataFile),
                                                  std::move(data));
    if (!written) {
        LogTaskMessage(LM_ERROR, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("Session data not saved: ") + written.error);
    }
    // The type is recorded even when the write failed; the return value is what tells the caller
    // about the file.
    RecordSessionDataType(sessionID, dataType);
    return written.ok;
}

void SessionsManager::RecordSessionDataType(const fhnr::Uuid& sessionID, const QString& dataType) {
    Guard guard(m_serverLock);
    // A null type is stored as an empty string, so GetSessionDataType can answer null for a
    // session without an entry and "" for one whose type is empty.
    m_sessionDataTypes[sessionID] = dataType.isNull() ? QStringLiteral("") : dataType;
    NotifySessionChanged(sessionID);
}

// Works in two phases: under the lock the folder is renamed and put on a list, and the slow
// deletion runs once the lock is released. With `later` the list belongs to the caller, who has to
// run it; `now` then stays empty and its RemoveAll has nothing to do. keepRecords keeps the name,
// data type, resources and notes on failed writes. Task records are not touched in either case;
// DestroyTask erases those.
void SessionsManager::DestroySession(const fhnr::Uuid& sessionID, bool keepRecords,
                                     FileRemovals* later) {
    static std::atomic<unsigned> removals{0};
    const QString folder = sessionID.toWString();
    FileRemovals now;
    {
        Guard guard(m_serverLock);
        LogTaskMessage(LM_DEBUG, kSource, sessionID, fhnr::Uuid(),
                       QStringLiteral("DestroySession"));
        // Whatever is at the session's name (a link too) is moved aside as it is.
        if (m_root.Has(folder)) {
            // The counter keeps two removals of one session id apart: destroyed, created again and
            // destroyed again, its folders become ".removing-<id>-0" and ".removing-<id>-1", even
            // if the first is still being deleted.
            const QString aside = QLatin1String(kRemovingPrefix) + sessionID.toWString() +
                                  QLatin1Char('-') + QString::number(removals++);
            // If the rename fails, the folder is listed under its own name, so its files are still
            // removed.
            const QString doomed = m_root.Rename(folder, aside) ? aside : folder;
            (later ? later : &now)->AddFolder(sessionID, m_root, doomed);
        }
        if (!keepRecords) {
            m_sessionNames.erase(sessionID);
            m_sessionDataTypes.erase(sessionID);
            // Taken while the server lock is held, and held itself while ForgetUnstoredTaskData
            // takes m_unstoredLock. Code that needs several of these must keep the order server
            // lock, resource lock, unstored lock, or two threads can block each other.
            std::lock_guard<std::recursive_mutex> resources(m_resourceLock);
            m_resources.erase(sessionID);
            NotifySessionChanged(sessionID);
            ForgetUnstoredTaskData(sessionID, fhnr::Uuid());
        }
    }
    now.RemoveAll();
}

// A session counts as present if it has a name entry or a folder, so one whose folder remains from
// an earlier run is found although nothing about it is in memory. StatEntry does not follow links,
// so a link at that name is not taken for a session. The disk is looked at after the lock is
// released.
bool SessionsManager::HasSession(const fhnr::Uuid& sessionID) const {
    {
        Guard guard(m_serverLock);
        if (m_sessionNames.count(sessionID) != 0) return true;
    }
    struct stat entry {};
    return m_root.StatEntry(sessionID.toWString(), &entry) && S_ISDIR(entry.st_mode);
}

QString SessionsManager::GetSessionName(const fhnr::Uuid& sessionID) const {
    Guard guard(m_serverLock);
    const auto it = m_sessionNames.find(sessionID);
    return it == m_sessionNames.end() ? QString() : it->second;
}

QString SessionsManager::GetSessionDataType(const fhnr::Uuid& sessionID) const {
    Guard guard(m_serverLock);
    const auto it = m_sessionDataTypes.find(sessionID);
    return it == m_sessionDataTypes.end() ? QString() : it->second;
}

// Reads from the session folder when resultOf is null, else from that task's result folder. The
// answer is empty both for a missing file and for a refused one; the difference shows in the log,
// where a folder that does not exist is passed over in silence and other reasons give a warning.
QByteArray SessionsManager::ReadDataFile(const fhnr::Uuid& sessionID, const fhnr::Uuid& resultOf,
                                         const QString& name, const QString& what,
                                         const fhnr::Uuid& taskID) const {
    QByteArray bytes;
    FolderHandle folder;
    FileResult opened = resultOf.isNull() ? OpenSessionFolder(sessionID, false, &folder)
                                          : OpenResultFolder(sessionID, resultOf, false, &folder);
    QString refusal;
    if (opened) {
        // errno is meaningful just for the failed open in the branch below. A read that fails
        // explains itself through `refusal`.
        ReadPayloadFile(folder, name, &bytes, &refusal);
    } else if (errno != ENOENT) {
        refusal = opened.error;  // a link where a folder belongs, a file, no permission
    }
    if (!refusal.isEmpty()) {
        LogTaskMessage(LM_WARNING, kSource, sessionID, taskID,
                       QStringLiteral("%1 answered as missing: %2").arg(what, refusal));
    }
    return bytes;
}

// The form for a caller's own buffer. A folder that cannot be opened gives 0 and, unlike in the
// overload above, no log record.
std::size_t SessionsManager::ReadDataFile(const fhnr::Uuid& sessionID, const fhnr::Uuid& resultOf,
                                          const QString& name, void* buffer,
                                          std::size_t capacity) const {
    FolderHandle folder;
    const FileResult opened = resultOf.isNull()
                                  ? OpenSessionFolder(sessionID, false, &folder)
                                  : OpenResultFolder(sessionID, resultOf, false, &folder);
    return opened ? ReadWholeFile(folder, name, buffer, capacity) : 0;
}

QByteArray SessionsManager::ReadSessionData(const fhnr::Uuid& sessionID) const {
    return ReadDataFile(sessionID, fhnr::Uuid(), QLatin1String(kSessionDataFile),
                        QStringLiteral("Session data"), fhnr::Uuid());
}

std::size_t SessionsManager::ReadSessionData(const fhnr::Uuid& sessionID, void* buffer,
                                             std::size_t capacity) const {
    return ReadDataFile(sessionID, fhnr::Uuid(), QLatin1String(kSessionDataFile), buffer, capacity);
}

// --- task records ----------------------------------------------------------------------------

SessionsManager::TaskRecord* SessionsManager::FirstRecord(const fhnr::Uuid& taskID) {
    // The caller must hold m_serverLock for as long as it uses the pointer, which leads into
    // m_records and dies with the record. Positions are kept in ascending order, so the first is
    // the oldest place. The at() relies on each indexed position having an entry in m_records.
    const auto it = m_recordIndex.find(taskID);
    if (it == m_recordIndex.end() || it->second.empty()) return nullptr;
    return &m_records.at(*it->second.begin());
}

const SessionsManager::TaskRecord* SessionsManager::FirstRecord(const fhnr::Uuid& taskID) const {
    const auto it = m_recordIndex.find(taskID);
    if (it == m_recordIndex.end() || it->second.empty()) return nullptr;
    return &m_records.at(*it->second.begin());
}

// Enters the record in m_records and in the indexes by task, by session and by Created state,
// which have to agree at all times; the caller holds the lock. Positions come from a counter that
// is not wound back when records are erased, so a new record sorts behind the existing ones.
void SessionsManager::AppendRecord(TaskRecord record) {
    const Sequence position = m_nextSequence++;
    // Copied because the record is moved into the map before the observer is told.
    const fhnr::Uuid taskID = record.taskID;
    m_recordIndex[taskID].insert(position);
    m_sessionIndex[record.sessionID].insert(position);
    m_records.emplace(position, std::move(record));
    // Has to follow the emplace, since IndexCreated looks the state up in m_records.
    IndexCreated(position);
    NotifyTaskTypeChanged(taskID);
}

// Brings m_createdPositions in line with the record's present state. It can be called any number
// of times, and must be called after each change of a state or of the record at a position, or
// CreatedTaskRecords answers from stale positions.
void SessionsManager::IndexCreated(Sequence position) {
    if (m_records.at(position).state == SessionTaskState::Created)
        m_createdPositions.insert(position);
    else
        m_createdPositions.erase(position);
}

// The position is taken by value on purpose: DestroyTask passes the first element of the very set
// that is shortened here, and a reference to it would dangle after the erase. Sets that become
// empty are dropped, so ids without records leave nothing behind in the indexes.
void SessionsManager::EraseRecord(Sequence position) {
    const auto it = m_records.find(position);
    if (it == m_records.end()) return;
    auto index = m_recordIndex.find(it->second.taskID);
    if (index != m_recordIndex.end()) {
        index->second.erase(position);
        if (index->second.empty()) m_recordIndex.erase(index);
    }
    UnindexSession(it->second.sessionID, position);
    m_createdPositions.erase(position);
    // The id is saved before its record goes. The observer runs last, so a query it makes already
    // gets the answer without this record.
    const fhnr::Uuid taskID = it->second.taskID;
    m_records.erase(it);
    NotifyTaskTypeChanged(taskID);
}

// A task created again under the same session gets just a new description and keeps its state,
// type and place. Under another session it gets a further record: created under A at position 5
// and under B at position 9, it is answered from position 5 by look-ups by id. A record that
// RecordTaskType made because the data came first is found here too and completed.
void SessionsManager::CreateTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                 const QString& description) {
    Guard guard(m_serverLock);
    const auto index = m_recordIndex.find(taskID);
    if (index != m_recordIndex.end()) {
        for (Sequence position : index->second) {
            TaskRecord& record = m_records.at(position);
            if (record.sessionID == sessionID) {
                record.description = description;
                return;
            }
        }
    }
    TaskRecord record;
    record.taskID = taskID;
    record.sessionID = sessionID;
    record.description = description;
    AppendRecord(std::move(record));
}

bool SessionsManager::SetTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                  const void* data, std::size_t size, const QString& type) {
    bool ok = true;
    if (data && size != 0) {
        FolderHandle folder;
        FileResult written = OpenSessionFolder(sessionID, false, &folder);
        if (written)
            written =
                AtomicWrite(folder, TaskDataName(taskID), static_cast<const char*>(data), size);
        if (!written) {
            LogTaskMessage(LM_ERROR, kSource, sessionID, taskID,
                           QStringLiteral("Task data not saved: ") + written.error);
            ok = false;
        }
        // Successes are noted as well, because a good write clears the note an earlier failed one
        // left for this task.
        NoteTaskDataWrite(sessionID, taskID, written);
    }
    RecordTaskType(sessionID, taskID, type);
    return ok;
}

// Ticket 0 means that nothing was staged: without bytes the type alone is recorded, and `stored`
// is not called.
GroupCommit::Ticket SessionsManager::StageTaskData(const fhnr::Uuid& sessionID,
                                                   const fhnr::Uuid& taskID, const void* data,
                                                   std::size_t size, const QString& type,
                                                   std::function<void(bool stored)> stored) {
    if (!data || size == 0) {
        RecordTaskType(sessionID, taskID, type);
        return 0;
    }
    FolderHandle folder;
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    return StageTaskData(sessionID, taskID,
                         opened ? StagedFile::Write(folder, TaskDataName(taskID),
                                                    static_cast<const char*>(data), size)
                                : StagedFile::Failed(opened),
                         type, std::move(stored));
}

GroupCommit::Ticket SessionsManager::StageTaskData(const fhnr::Uuid& sessionID,
                                                   const fhnr::Uuid& taskID, StagedFile data,
                                                   const QString& type,
                                                   std::function<void(bool stored)> stored) {
    FolderHandle folder;
    const FileResult opened = OpenSessionFolder(sessionID, false, &folder);
    // An unopened folder turns the data into a failed staging, so the failure takes the same road
    // as a failed write and not a separate return.
    if (!opened) data = StagedFile::Failed(opened);
    // The callback may run on the commit thread after this method has returned, so it holds the
    // ids and `stored` by value. It also holds `this`, which is why the destructor waits for the
    // last ticket. The outcome is noted before `stored` is called, so that function can already
    // ask TaskDataNotStored for the reason.
    const GroupCommit::Ticket ticket = GroupCommit::Instance().StageReplace(
        folder, TaskDataName(taskID), std::move(data),
        [this, sessionID, taskID, stored](const FileResult& written, const QString&) {
            if (!written) {
                LogTaskMessage(LM_ERROR, kSource, sessionID, taskID,
                               QStringLiteral("Task data not saved: ") + written.error);
            }
            NoteTaskDataWrite(sessionID, taskID, written);
            if (stored) stored(written.ok);
        });
    RecordTaskType(sessionID, taskID, type);
    return ticket;
}

// For data turned away before a write was tried. It leaves the same traces as a failed write, a
// note with the reason and a record with the type, so later queries need not tell the two apart.
void SessionsManager::RefuseTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                     const QString& type, const QString& why) {
    NoteTaskDataWrite(sessionID, taskID, FileResult::Failure(why));
    RecordTaskType(sessionID, taskID, type);
}

// Keeps one note per task id, the latest failure, together with the session it belongs to. A
// success clears the note just for its own session: after a failure under A, a good write under B
// leaves A's note. A mutex of its own lets the commit thread note an outcome without waiting for
// the server lock.
void SessionsManager::NoteTaskDataWrite(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                        const FileResult& written) {
    std::lock_guard<std::mutex> guard(m_unstoredLock);
    if (!written) {
        m_unstoredTaskData[taskID] = {sessionID, written.error};
        return;
    }
    const auto it = m_unstoredTaskData.find(taskID);
    if (it != m_unstoredTaskData.end() && it->second.sessionID == sessionID)
        m_unstoredTaskData.erase(it);
}

// A null task id stands for every task of the session, as DestroySession needs it; DestroyTask
// names a single one.
void SessionsManager::ForgetUnstoredTaskData(const fhnr::Uuid& sessionID,
                                             const fhnr::Uuid& taskID) {
    std::lock_guard<std::mutex> guard(m_unstoredLock);
    for (auto it = m_unstoredTaskData.begin(); it != m_unstoredTaskData.end();) {
        const bool match =
            it->second.sessionID == sessionID && (taskID.isNull() || it->first == taskID);
        it = match ? m_unstoredTaskData.erase(it) : std::next(it);
    }
}

// An empty answer means that no failure is noted, which is also the case while a staged write is
// still under way.
QString SessionsManager::TaskDataNotStored(const fhnr::Uuid& sessionID,
                                           const fhnr::Uuid& taskID) const {
    std::lock_guard<std::mutex> guard(m_unstoredLock);
    const auto it = m_unstoredTaskData.find(taskID);
    if (it == m_unstoredTaskData.end() || it->second.sessionID != sessionID) return QString();
    return it->second.error;
}

// The type goes to the task's first record, whichever session that belongs to; sessionID matters
// when there is none yet. Data may arrive before CreateTask, and the record made here then waits
// for its description.
void SessionsManager::RecordTaskType(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                     const QString& type) {
    Guard guard(m_serverLock);
    if (TaskRecord* record = FirstRecord(taskID)) {
        record->type = type;
        NotifyTaskTypeChanged(taskID);
        return;
    }
    TaskRecord record;
    record.taskID = taskID;
    record.sessionID = sessionID;
    record.type = type;
    AppendRecord(std::move(record));
}

void SessionsManager::DestroyTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                  FileRemovals* later) {
    FileRemovals now;
    {
        Guard guard(m_serverLock);
        // A session folder that cannot be opened just means there is no file to list for removal;
        // the note and the record are dropped all the same.
        FolderHandle folder;
        if (OpenSessionFolder(sessionID, false, &folder))
            (later ? later : &now)->AddFile(sessionID, taskID, folder, TaskDataName(taskID));
        ForgetUnstoredTaskData(sessionID, taskID);
        const auto index = m_recordIndex.find(taskID);
        if (index != m_recordIndex.end() && !index->second.empty())
            EraseRecord(*index->second.begin());
    }
    now.RemoveAll();
}

QByteArray SessionsManager::ReadTaskData(const fhnr::Uuid& sessionID,
                                         const fhnr::Uuid& taskID) const {
    return ReadDataFile(sessionID, fhnr::Uuid(), TaskDataName(taskID), QStringLiteral("Task data"),
                        taskID);
}

std::size_t SessionsManager::ReadTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                          void* buffer, std::size_t capacity) const {
    return ReadDataFile(sessionID, fhnr::Uuid(), TaskDataName(taskID), buffer, capacity);
}

// --- queries and updates ---------------------------------------------------------------------

bool SessionsManager::GetTaskRecord(const fhnr::Uuid& taskID, TaskRecord* record) const {
    // The record is copied under the lock, so the caller can use it freely afterwards. For an
    // unknown task *record is left as it was.
    Guard guard(m_serverLock);
    const TaskRecord* found = FirstRecord(taskID);
    if (!found) return false;
    *record = *found;
    return true;
}

// Null means that the task is unknown, an empty string that it has no description. GetTaskType and
// GetTaskErrorMessage keep the same distinction.
QString SessionsManager::GetTaskDescription(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? (r->description.isNull() ? QStringLiteral("") : r->description) : QString();
}

QString SessionsManager::GetTaskType(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? (r->type.isNull() ? QStringLiteral("") : r->type) : QString();
}

QString SessionsManager::GetTaskErrorMessage(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? (r->errorMessage.isNull() ? QStringLiteral("") : r->errorMessage) : QString();
}

// An unknown task reads as Failed, just like one that really failed. A caller that has to tell
// them apart can use GetTaskRecord, which reports whether a record exists.
SessionTaskState SessionsManager::GetTaskState(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? r->state : SessionTaskState::Failed;
}

std::int32_t SessionsManager::GetTaskWarning(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? r->warning : 0;
}

float SessionsManager::GetTaskProgress(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? r->progress : 0.0f;
}

std::uint32_t SessionsManager::GetTaskErrorCode(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? r->errorCode : 0;
}

fhnr::Uuid SessionsManager::GetTaskSession(const fhnr::Uuid& taskID) const {
    Guard guard(m_serverLock);
    const TaskRecord* r = FirstRecord(taskID);
    return r ? r->sessionID : fhnr::Uuid();
}

// Works on the position and not on FirstRecord's pointer because IndexCreated needs it. A task
// that goes from Created to Queued leaves m_createdPositions; set back to Created, it returns at
// its old position and so keeps its place in the order.
void SessionsManager::SetTaskState(const fhnr::Uuid& taskID, SessionTaskState state) {
    Guard guard(m_serverLock);
    const auto index = m_recordIndex.find(taskID);
    if (index == m_recordIndex.end() || index->second.empty()) return;
    const Sequence position = *index->second.begin();
    m_records.at(position).state = state;
    IndexCreated(position);
}

void SessionsManager::SetTaskRenderTime(const fhnr::Uuid& taskID, std::uint32_t ms) {
    Guard guard(m_serverLock);
    if (TaskRecord* r = FirstRecord(taskID)) r->renderTime = ms;
}

void SessionsManager::SetTaskWarning(const fhnr::Uuid& taskID, std::int32_t level) {
    Guard guard(m_serverLock);
    if (TaskRecord* r = FirstRecord(taskID)) r->warning = level;
}

void SessionsManager::SetTaskProgress(const fhnr::Uuid& taskID, float progress) {
    Guard guard(m_serverLock);
    if (TaskRecord* r = FirstRecord(taskID)) r->progress = progress;
}

void SessionsManager::SetTaskAgent(const fhnr::Uuid& taskID, const QString& agent) {
    Guard guard(m_serverLock);
    if (TaskRecord* r = FirstRecord(taskID)) r->agent = agent;
}

void SessionsManager::SetTaskError(const fhnr::Uuid& taskID, std::uint32_t code,
                                   const QString& message) {
    Guard guard(m_serverLock);
    if (TaskRecord* r = FirstRecord(taskID)) {
        r->errorCode = code;
        r->errorMessage = message;
    }
}

// Returns a copy in sequence order, which later changes to the store do not reach.
std::vector<SessionsManager::TaskRecord> SessionsManager::TaskRecords() const {
    Guard guard(m_serverLock);
    std::vector<TaskRecord> records;
    records.reserve(m_records.size());
    for (const auto& entry : m_records) records.push_back(entry.second);
    return records;
}

// Walks the index of created positions, so the cost follows the number of waiting tasks and not
// that of all records. The order is the same as in TaskRecords.
std::vector<SessionsManager::TaskRecord> SessionsManager::CreatedTaskRecords() const {
    Guard guard(m_serverLock);
    std::vector<TaskRecord> records;
    records.reserve(m_createdPositions.size());
    for (Sequence position : m_createdPositions) records.push_back(m_records.at(position));
    return records;
}

// Exchanges the places of the first records of two tasks. With A at 3 and B at 7, position 3
// afterwards holds B's record and 7 holds A's, and the task index reads A {7}, B {3}. Nothing
// happens if either task has no record.
void SessionsManager::SwapTaskRecords(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB) {
    if (taskA == taskB) return;
    Guard guard(m_serverLock);
    const auto a = m_recordIndex.find(taskA);
    const auto b = m_recordIndex.find(taskB);
    if (a == m_recordIndex.end() || b == m_recordIndex.end() || a->second.empty() ||
        b->second.empty())
        return;
    const Sequence positionA = *a->second.begin();
    const Sequence positionB = *b->second.begin();
    TaskRecord& recordA = m_records.at(positionA);
    TaskRecord& recordB = m_records.at(positionB);
    // Must come before the swap: recordA and recordB are references to places in the map, so
    // afterwards recordA.sessionID would be B's session. Within one session the step is not
    // needed, as its set holds both positions before and after.
    if (recordA.sessionID != recordB.sessionID) {
        UnindexSession(recordA.sessionID, positionA);
        UnindexSession(recordB.sessionID, positionB);
        m_sessionIndex[recordA.sessionID].insert(positionB);
        m_sessionIndex[recordB.sessionID].insert(positionA);
    }
    std::swap(recordA, recordB);
    // The states moved along with the records. If A was Created at 3 and B Queued at 7, the
    // created index has to lose 3 and gain 7.
    IndexCreated(positionA);
    IndexCreated(positionB);
    a->second.erase(positionA);
    a->second.insert(positionB);
    b->second.erase(positionB);
    b->second.insert(positionA);
    NotifyTaskTypeChanged(taskA);
    NotifyTaskTypeChanged(taskB);
}

// Observers are called with m_serverLock held, and from DestroySession with the resource lock too.
// They may query the store on the same thread, because the server mutex is recursive, but must not
// wait for another thread that needs the lock. An empty function switches that notification off.
void SessionsManager::SetChangeObservers(std::function<void(const fhnr::Uuid&)> sessionChanged,
                                         std::function<void(const fhnr::Uuid&)> taskTypeChanged) {
    Guard guard(m_serverLock);
    m_sessionChanged = std::move(sessionChanged);
    m_taskTypeChanged = std::move(taskTypeChanged);
}

void SessionsManager::NotifySessionChanged(const fhnr::Uuid& sessionID) const {
    if (m_sessionChanged) m_sessionChanged(sessionID);
}

// Told on more than a new type: adding, erasing or swapping records can change which record is a
// task's first, and with it the type that GetTaskType answers.
void SessionsManager::NotifyTaskTypeChanged(const fhnr::Uuid& taskID) const {
    if (m_taskTypeChanged) m_taskTypeChanged(taskID);
}

void SessionsManager::UnindexSession(const fhnr::Uuid& sessionID, Sequence position) {
    const auto index = m_sessionIndex.find(sessionID);
    if (index == m_sessionIndex.end()) return;
    index->second.erase(position);
    if (index->second.empty()) m_sessionIndex.erase(index);
}

// Takes no lock itself: the caller must hold m_serverLock for the call and for as long as it uses
// the pointers. They point to places in m_records, so after SwapTaskRecords a pointer shows the
// other task's record.
std::vector<const SessionsManager::TaskRecord*> SessionsManager::SessionRecords(
    const fhnr::Uuid& sessionID) const {
    std::vector<const TaskRecord*> records;
    const auto index = m_sessionIndex.find(sessionID);
    if (index == m_sessionIndex.end()) return records;
    records.reserve(index->second.size());
    for (Sequence position : index->second) records.push_back(&m_records.at(position));
    return records;
}

bool SessionsManager::SetRenderBinPath(const QString& path) {
    // An empty path asks for no change: it succeeds without touching the render bin or the
    // settings.
    if (path.isEmpty()) return true;
    if (QDir::isRelativePath(path)) {
        LogMessage(LM_WARNING, kSource,
                   QStringLiteral("Render bin path '%1' refused: not an absolute path").arg(path));
        return false;
    }
    // The render bin has to accept the path before the settings learn of it, so a refused folder
    // is not saved and met again at the next start.
    const FileResult taken = m_renderBin->SetPath(path);
    if (!taken) {
        LogMessage(LM_WARNING, kSource,
                   QStringLiteral("Render bin path '%1' refused: %2").arg(path, taken.error));
        return false;
    }
    // Set before the save is requested, so that the save finds the change pending.
    ServerSettings::Instance()->SetRenderBinFolder(path);
    // Not here: the save may wait seconds for another program's lock on the document, and
    // this runs on a store thread that other connections need.
    m_settingsSaver->Request();
    return true;
}
