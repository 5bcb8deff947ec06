// SessionsManager: the session store of the server.
//
// Keeps what client applications send for rendering (sessions with their data, tasks with their
// data and description, resources) and what agents send back (results, and the state, progress,
// warning, agent and error of every task). Bytes live under the working folder:
//
//   <root>/<session id>/session.dat            session data
//   <root>/<session id>/<task id>.dat          task data
//   <root>/<session id>/resource0000.dat ...   resources, listed in Resources.fhx (bare names)
//   <root>/<session id>/<task id>/result.N.dat results
//   <root>/.incoming/                          big payloads while they arrive
//
// and the in-memory indexes over them answer the protocol's queries. Folder and file names are
// made from ids only; every file is written atomically (a failed write leaves the previous file
// and is logged at LM_ERROR) through the process's GroupCommit, so the writes of concurrent
// callers share their flushes; task data is only staged (StageTaskData) and made durable by
// the next commit; removal never follows symbolic links.
//
// The store works on the working folder itself, not on its name: it is opened once (Open) and
// everything below it is made, opened, read, renamed and removed relative to its descriptor,
// each folder opened without following a link (O_NOFOLLOW), so a link put in place later, at
// the working folder's name or anywhere below it, is never followed. A link found where a
// session or result folder belongs is removed (never followed) and a folder made instead when
// the operation makes folders, and refused otherwise; a link where a data file belongs is
// refused when read and replaced when written.
//
// Locks: names, data types, task records and result indexes are guarded by the server lock
// (recursive; shared with the server object and its queues); the resources by the store's own
// resource lock, which is never held while the server lock is taken. File writes of session
// data, task data, resources and results happen OUTSIDE both locks, so a 500 MB result never
// stalls other connections: call the storing operations without holding the server lock.
// Every operation may be called from any server thread.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "NetServer/TaskDetails.h"
#include "NetUtils/FolderHandle.h"
#include "NetUtils/GroupCommit.h"
#include "NetUtils/StagedFile.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Uuid.h"

class ClientService;
class FileRemovals;
class NetServerImpl;
class QDomDocument;
class RenderBin;
class SettingsSaver;

// The state of a stored task; not the job status and not the task-details status.
enum class SessionTaskState : std::uint32_t {
    Created = 0,    // made by CreateTask or SetTaskData
    Queued = 1,     // a job was queued for it
    Completed = 2,  // with its render time
    Failed = 3,
    Cancelled = 4,
};

// The task-details status a reply shows for a stored state (Created -> Pending, Queued ->
// Active, Completed -> Completed, Failed -> Failed, Cancelled -> Cancelled).
TaskDetails::Status StatusForState(SessionTaskState state);

class SessionsManager {
public:
    struct TaskRecord {
        fhnr::Uuid taskID;
        fhnr::Uuid sessionID;
        SessionTaskState state = SessionTaskState::Created;
        float progress = 0.0f;
        std::int32_t warning = 0;
        QString description;
        QString type;
        std::uint32_t renderTime = 0;
        QString agent;
        std::uint32_t errorCode = 0;
        QString errorMessage;
    };

    // One reply of a query, in sending order: a packet, or a task-details record that the
    // connection turns into its INFO_TASK_DETAILS text.
    struct Reply {
        bool isTaskDetails = false;
        fhnr::Packet packet;
        TaskDetails details;
    };

    static const char kSessionDataFile[];   // "session.dat"
    static const char kResourceDocument[];  // "Resources.fhx"
    static const char kResourceBackup[];    // "Resources.bak"

    // The owner's server lock guards the store; the render bin takes the server settings'
    // folder.
    explicit SessionsManager(NetServerImpl* owner);
    // A store guarded by the given lock (tests and tools).
    explicit SessionsManager(ACE_Recursive_Thread_Mutex& serverLock);
    // Waits for the staged writes whose outcomes it notes.
    ~SessionsManager();
    SessionsManager(const SessionsManager&) = delete;
    SessionsManager& operator=(const SessionsManager&) = delete;

    // Works below the opened working folder from now on (called once, before any other
    // thread uses the store). True.
    bool Open(const FolderHandle& root);
    // The same for a folder given by its path (tools and tests): opened after the whole way to
    // it is checked (OpenOwnFolder), created when missing; its mode is left as it is. False
    // (and an LM_ERROR record) when it is refused or cannot be created.
    bool Open(const QString& root);
    // The working folder's path (for messages; the store never works by it).
    QString Root() const { return m_root.Path(); }
    // The folder big payloads are written to while they arrive (<root>/.incoming, on the
    // store's file system so that they are renamed into place); Open empties it of what an
    // earlier run left. Not open when it could not be made.
    const FolderHandle& IncomingFolder() const { return m_incomingFolder; }
    // <root>/<session id text>, for messages and tests.
    QString SessionFolder(const fhnr::Uuid& sessionID) const;

    // --- sessions -------------------------------------------------------------------------
    void CreateSession(const fhnr::Uuid& sessionID, const QString& name);
    // Writes session.dat when size is not 0 (the session folder must exist) and records the
    // data type in every case. False when the write failed (logged).
    bool SetSessionData(const fhnr::Uuid& sessionID, const void* data, std::size_t size,
                        const QString& dataType);
    // The same with the data already in a staged file (a payload streamed to disk as it came);
    // the file becomes session.dat.
    bool SetSessionData(const fhnr::Uuid& sessionID, StagedFile data, const QString& dataType);
    // Removes the session folder (without following links). Unless keepRecords, also forgets
    // the session's name, data type and resources; task records and result indexes stay.
    // With later, the folder (renamed aside) is added there for removal after the caller
    // released the server lock; without, it is removed before this returns.
    void DestroySession(const fhnr::Uuid& sessionID, bool keepRecords,
                        FileRemovals* later = nullptr);
    // True when the store knows the session: it was created (or restored with the queues), or
    // its folder is there (a session of an earlier run that had no job). Data for a session it
    // does not know has nowhere to go.
    bool HasSession(const fhnr::Uuid& sessionID) const;
    // The stored text; a null QString when the session has no entry (an empty name is not null).
    QString GetSessionName(const fhnr::Uuid& sessionID) const;
    QString GetSessionDataType(const fhnr::Uuid& sessionID) const;
    // The session data; empty when none was stored, and when session.dat cannot be read as a
    // regular file of at most one packet's payload: the data then counts as missing (as an
    // unreadable resource does) and LM_WARNING says why.
    QByteArray ReadSessionData(const fhnr::Uuid& sessionID) const;
    // Two-call form: with a null buffer the size of session.dat; otherwise reads at most
    // capacity bytes into buffer and returns how many it read.
    std::size_t ReadSessionData(const fhnr::Uuid& sessionID, void* buffer,
                                std::size_t capacity) const;

    // --- tasks ----------------------------------------------------------------------------
    void CreateTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                    const QString& description);
    // Writes <task id>.dat when size is not 0, then records the type. False when the write
    // failed (logged).
    bool SetTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, const void* data,
                     std::size_t size, const QString& type);
    // SetTaskData without waiting for the disk: the bytes go to a temporary file now and the
    // next group commit puts them in place (a job's start waits for that commit). The type is
    // recorded at once; stored(false) is called (on the commit thread, after the LM_ERROR
    // record) when the write failed, stored(true) when it is durable. Returns the write's
    // ticket (0 when there was nothing to write).
    GroupCommit::Ticket StageTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                      const void* data, std::size_t size, const QString& type,
                                      std::function<void(bool stored)> stored);
    // The same with the data already in a staged file, which becomes <task id>.dat.
    GroupCommit::Ticket StageTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                                      StagedFile data, const QString& type,
                                      std::function<void(bool stored)> stored);
    // Task data refused before anything was written (its session is unknown): kept as a
    // failed write (TaskDataNotStored gives why), and the type is recorded as for stored data.
    // Nothing is logged here: the caller says it.
    void RefuseTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, const QString& type,
                        const QString& why);
    // Forgets the task's first record and removes its data file: with later, once the caller
    // released the server lock (the file is added there); without, before this returns.
    void DestroyTask(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                     FileRemovals* later = nullptr);
    // The task data; empty and logged as ReadSessionData.
    QByteArray ReadTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) const;
    // Why the task's latest data is not on disk: the error of its last write when that write
    // failed (logged as "Task data not saved"); empty when it was stored or none was sent. A
    // later write that is stored clears it, so does destroying the task. A staged write counts
    // once it is committed. Takes only m_unstoredLock.
    QString TaskDataNotStored(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) const;
    std::size_t ReadTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, void* buffer,
                             std::size_t capacity) const;

    // Queries by task id (the first record with that id); the value in brackets when none:
    QString GetTaskDescription(const fhnr::Uuid& taskID) const;      // (null)
    QString GetTaskType(const fhnr::Uuid& taskID) const;             // (null)
    QString GetTaskErrorMessage(const fhnr::Uuid& taskID) const;     // (null)
    SessionTaskState GetTaskState(const fhnr::Uuid& taskID) const;   // (Failed)
    std::int32_t GetTaskWarning(const fhnr::Uuid& taskID) const;     // (0)
    float GetTaskProgress(const fhnr::Uuid& taskID) const;           // (0.0)
    std::uint32_t GetTaskErrorCode(const fhnr::Uuid& taskID) const;  // (0)
    fhnr::Uuid GetTaskSession(const fhnr::Uuid& taskID) const;       // (null id)
    // A copy of the first record with that id; false when there is none.
    bool GetTaskRecord(const fhnr::Uuid& taskID, TaskRecord* record) const;

    // Updates by task id (the first record with that id); nothing happens when there is none.
    void SetTaskState(const fhnr::Uuid& taskID, SessionTaskState state);
    void SetTaskRenderTime(const fhnr::Uuid& taskID, std::uint32_t ms);
    void SetTaskWarning(const fhnr::Uuid& taskID, std::int32_t level);
    void SetTaskProgress(const fhnr::Uuid& taskID, float progress);
    void SetTaskAgent(const fhnr::Uuid& taskID, const QString& agent);
    void SetTaskError(const fhnr::Uuid& taskID, std::uint32_t code, const QString& message);

    // Every record in sequence order (a copy).
    std::vector<TaskRecord> TaskRecords() const;
    // The records still Created (never queued), in sequence order; a look-up per such record,
    // however many tasks the store holds.
    std::vector<TaskRecord> CreatedTaskRecords() const;

    // --- protocol replies, to the asking connection only ----------------------------------
    // Each Send* builds its replies under the server lock and sends them after releasing it.
    void SendSessionList(ClientService* connection);
    void SendSessionDetails(ClientService* connection, const fhnr::Uuid& sessionID);
    void SendSessionTasks(const fhnr::Uuid& sessionID, ClientService* connection);
    void SendSessionResults(const fhnr::Uuid& sessionID, ClientService* connection);
    // The replies those send, in order.
    std::vector<Reply> SessionListReplies() const;
    std::vector<Reply> SessionDetailsReplies(const fhnr::Uuid& sessionID) const;
    std::vector<Reply> SessionTasksReplies(const fhnr::Uuid& sessionID) const;
    std::vector<Reply> SessionResultsReplies(const fhnr::Uuid& sessionID) const;

    // --- change observers -----------------------------------------------------------------
    // Called with the server lock held, on the changing thread: sessionChanged when a
    // session's name or data type changed or was forgotten, taskTypeChanged when the type
    // GetTaskType gives for the task may have changed. The queue documents keep their texts of
    // sessions and jobs by these. Null: nobody is told.
    void SetChangeObservers(std::function<void(const fhnr::Uuid& sessionID)> sessionChanged,
                            std::function<void(const fhnr::Uuid& taskID)> taskTypeChanged);

    // --- other operations -----------------------------------------------------------------
    // Exchanges the positions of the first records of the two ids (when both exist).
    void SwapTaskRecords(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB);
    // Later results go to this render-bin folder, and the settings document remembers it.
    // Only absolute paths are taken, and only when the way to the folder passes the render
    // bin's check (others are refused with LM_WARNING saying why; false); empty does nothing. The document is written soon after on the settings saver's thread, which
    // reports a failed save at LM_ERROR and keeps the change for the next save.
    bool SetRenderBinPath(const QString& path);
    RenderBin* GetRenderBin() const { return m_renderBin.get(); }

    // --- resources ------------------------------------------------------------------------
    // Stores the bytes as the next free resource%04d.dat of the session, points the name at it
    // (an earlier file of that name stays on disk) and saves the resource list. False when the
    // session folder is missing or a write failed (logged; the earlier entry stays).
    bool SetResourceData(const fhnr::Uuid& sessionID, const QString& name, const void* data,
                         std::size_t size);
    // The same with the bytes already in a staged file, which becomes the resource file.
    bool SetResourceData(const fhnr::Uuid& sessionID, const QString& name, StagedFile data);
    // The resource's bytes. False, with the reason in *missing, when the session has no
    // resource of that name or its file cannot be read (gone, not a regular file, larger than
    // a packet carries, I/O error): the resource is then missing, never empty.
    bool TryReadResource(const fhnr::Uuid& sessionID, const QString& name, QByteArray* bytes,
                         QString* missing) const;
    // The same, empty when missing.
    QByteArray ReadResource(const fhnr::Uuid& sessionID, const QString& name) const;
    // Two-call form as ReadSessionData; 0 when the session has no resource of that name.
    std::size_t ReadResource(const fhnr::Uuid& sessionID, const QString& name, void* buffer,
                             std::size_t capacity) const;
    // The resource list of the session, saved with the backup protocol; false when it could
    // not be saved (logged; the previous list or its backup stays readable).
    bool SaveResourceList(const FolderHandle& sessionFolder, const fhnr::Uuid& sessionID);
    // Resources.fhx of the session folder, written afresh without the backup round.
    bool WriteResourceList(const FolderHandle& sessionFolder, const fhnr::Uuid& sessionID);
    QString BuildResourceDocument(const fhnr::Uuid& sessionID) const;
    // Start-up: restores the session's resources from Resources.bak when it parses (and then
    // rewrites Resources.fhx from it), else from Resources.fhx. Files that do not parse, are
    // no resource list, or are no regular file of at most 16 MiB are set aside as
    // "<name>.corrupt-<time>" and logged.
    void LoadSessionResources(const fhnr::Uuid& sessionID);
    // Takes the resources of a parsed document that belong to the session and whose file name
    // is a plain resource%04d.dat name; others are skipped with LM_WARNING. Returns how many it
    // took.
    int ReadResourceDocument(const QDomDocument& document, const fhnr::Uuid& sessionID);
    // The resource names the session has, sorted.
    QStringList ResourceNames(const fhnr::Uuid& sessionID) const;

    // --- stored files opened for sending ---------------------------------------------------
    // A data file of the store opened for sending it a piece at a time: held open, so what is
    // sent is what the file held when it was opened, even if it is replaced or removed
    // meanwhile. Not open when the data counts as missing. Closed when the object goes unless
    // Release hands the descriptor on. Move-only.
    class StoredFile {
    public:
        StoredFile() = default;
        StoredFile(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
        ~StoredFile();
        StoredFile(StoredFile&& other) noexcept;
        StoredFile& operator=(StoredFile&& other) noexcept;
        StoredFile(const StoredFile&) = delete;
        StoredFile& operator=(const StoredFile&) = delete;

        bool IsOpen() const { return m_fd >= 0; }
        // The file's size when it was opened (0 when not open).
        std::uint64_t Size() const { return m_size; }
        // The descriptor, now the caller's to close; -1 when not open.
        int Release();

    private:
        int m_fd = -1;
        std::uint64_t m_size = 0;
    };
    // The resource's file. Not open, with the reason in *missing, when the session has no
    // resource of that name or its file cannot be read as one (as TryReadResource).
    StoredFile OpenResource(const fhnr::Uuid& sessionID, const QString& name,
                            QString* missing) const;
    // session.dat, or the task's data file. Not open when none is stored; not open either when
    // what is there cannot be read as one packet's payload, which LM_WARNING says (as
    // ReadSessionData: the data then counts as missing).
    StoredFile OpenSessionData(const fhnr::Uuid& sessionID) const;
    StoredFile OpenTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID) const;

    // --- results --------------------------------------------------------------------------
    // Stores result <index> of the task (replacing one of the same index), copies it into the
    // render bin and records the index. The caller keeps the data. False when the session
    // store copy could not be written (logged; nothing is recorded then).
    // Returns once the copies are on disk; *error (when given) says why it failed.
    bool StoreResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, std::uint32_t index,
                     const void* data, std::size_t size, QString* error = nullptr);
    // The same with the result already in a staged file, which becomes the session's copy (the
    // render bin gets a copy of it).
    bool StoreResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, std::uint32_t index,
                     StagedFile data, QString* error = nullptr);
    // The result's bytes; empty when the task has no result of that index, and (logged as
    // ReadSessionData) when its file cannot be read.
    QByteArray ReadResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                          std::uint32_t index) const;
    std::size_t ReadResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                           std::uint32_t index, void* buffer, std::size_t capacity) const;
    std::size_t GetResultCount(const fhnr::Uuid& taskID) const;
    // Copies a result into the render bin under the file name of the task's description (the
    // text after its last "\" or "/") in the sub-folder named by the component before it. A
    // description without a separator stores nothing. False when nothing was stored.
    bool StoreResultInBin(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, const void* data,
                          std::size_t size);
    // The same with the bytes read from an open file (from its start; it stays open).
    bool StoreResultInBin(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, int sourceFd);

private:
    using Sequence = std::int64_t;  // position of a record in the task sequence

    // Makes the incoming folder empty (or leaves IncomingFolder() empty and logs why).
    void OpenIncomingFolder();
    // The session's folder (with a task, the task's result folder in it) opened below the
    // root without following a link. With create, missing folders are made and a link found
    // in a folder's place is removed and a folder made instead (see the .cpp); without, a link
    // is refused. The error names the folder and why; errno ENOENT when it is missing.
    FileResult OpenSessionFolder(const fhnr::Uuid& sessionID, bool create, FolderHandle* out) const;
    FileResult OpenResultFolder(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, bool create,
                                FolderHandle* out) const;
    // Reads one data file of the store (session data, task data, a result) whole: the entry
    // `name` of the session's folder (of the task's result folder with resultOf). Nothing there
    // reads as empty; a file that cannot be read as one packet's payload (a link in its place
    // or in a folder's among them) reads as empty too, as if it were missing, and LM_WARNING
    // names `what` and why. No lock taken.
    QByteArray ReadDataFile(const fhnr::Uuid& sessionID, const fhnr::Uuid& resultOf,
                            const QString& name, const QString& what,
                            const fhnr::Uuid& taskID) const;
    // The two-call form of a data file's read (size with a null buffer).
    std::size_t ReadDataFile(const fhnr::Uuid& sessionID, const fhnr::Uuid& resultOf,
                             const QString& name, void* buffer, std::size_t capacity) const;
    // Opens the entry `name` of the session's folder for sending, with the checks of a whole
    // read (a regular file of at most one packet's payload; a link in its place or in the
    // folder's is refused, never followed). Not open when it cannot be sent: *refusal then
    // says why, and is empty when nothing is there. No lock taken.
    StoredFile OpenStoredFile(const fhnr::Uuid& sessionID, const QString& name,
                              QString* refusal) const;
    // OpenStoredFile for session or task data: a refusal is logged as ReadDataFile does.
    StoredFile OpenDataFile(const fhnr::Uuid& sessionID, const QString& name, const QString& what,
                            const fhnr::Uuid& taskID) const;
    // Takes the server lock: the session's data type.
    void RecordSessionDataType(const fhnr::Uuid& sessionID, const QString& dataType);
    // Stages the result's session copy in its result folder, makes the render-bin copy
    // (copyToBin) while it waits for its commit, and records the index once it is on disk.
    bool CommitResult(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, std::uint32_t index,
                      const FolderHandle& folder, StagedFile data,
                      const std::function<void()>& copyToBin, QString* error);
    // Remembers a task data write that failed (its error), forgets the failure of an earlier
    // one when this one was stored. Any thread (the commit thread too); takes m_unstoredLock.
    void NoteTaskDataWrite(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                           const FileResult& written);
    // Forgets the failed writes of the task (a null task: of every task of the session).
    void ForgetUnstoredTaskData(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID);
    // Takes the server lock: the task's data type on its first record (a new record when the
    // task has none yet).
    void RecordTaskType(const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID,
                        const QString& type);
    // Server lock held.
    TaskRecord* FirstRecord(const fhnr::Uuid& taskID);
    const TaskRecord* FirstRecord(const fhnr::Uuid& taskID) const;
    void AppendRecord(TaskRecord record);
    void EraseRecord(Sequence position);
    void UnindexSession(const fhnr::Uuid& sessionID, Sequence position);
    // The records of one session in creation order (server lock held).
    std::vector<const TaskRecord*> SessionRecords(const fhnr::Uuid& sessionID) const;

    static QString TaskDataName(const fhnr::Uuid& taskID);
    static QString ResultName(std::uint32_t index);
    // The bare file name of the session's resource; empty when it has none of that name.
    QString ResourceFile(const fhnr::Uuid& sessionID, const QString& name) const;
    // The render-bin sub-folder and file name of the task's results; false when its
    // description names none (no record, or no separator).
    bool BinTarget(const fhnr::Uuid& taskID, QString* subFolder, QString* fileName) const;
    static void Send(ClientService* connection, const std::vector<Reply>& replies);
    // Server lock held: m_createdPositions holds the record at position exactly while it is
    // Created.
    void IndexCreated(Sequence position);
    // Server lock held.
    void NotifySessionChanged(const fhnr::Uuid& sessionID) const;
    void NotifyTaskTypeChanged(const fhnr::Uuid& taskID) const;

    ACE_Recursive_Thread_Mutex& m_serverLock;
    // Set once by Open, before other threads use the store.
    FolderHandle m_root;
    FolderHandle m_incomingFolder;

    // Guarded by the server lock.
    std::map<fhnr::Uuid, QString> m_sessionNames;  // ordered: the session list's order
    std::map<fhnr::Uuid, QString> m_sessionDataTypes;
    std::map<Sequence, TaskRecord> m_records;                          // sequence order
    std::unordered_map<fhnr::Uuid, std::set<Sequence>> m_recordIndex;  // task id -> positions
    std::unordered_map<fhnr::Uuid, std::set<Sequence>> m_sessionIndex;  // session -> positions
    std::set<Sequence> m_createdPositions;  // the records in state Created
    Sequence m_nextSequence = 0;
    std::unordered_map<fhnr::Uuid, std::vector<std::uint32_t>> m_resultIndexes;
    std::function<void(const fhnr::Uuid&)> m_sessionChanged;
    std::function<void(const fhnr::Uuid&)> m_taskTypeChanged;

    // Tasks whose latest data write failed: task id -> its session and the write's error.
    // m_unstoredLock is a leaf lock (taken on the commit thread, and under the server lock).
    struct UnstoredData {
        fhnr::Uuid sessionID;
        QString error;
    };
    mutable std::mutex m_unstoredLock;
    std::unordered_map<fhnr::Uuid, UnstoredData> m_unstoredTaskData;

    // Guarded by m_resourceLock: per session, resource name -> bare file name.
    mutable std::recursive_mutex m_resourceLock;
    std::unordered_map<fhnr::Uuid, QMap<QString, QString>> m_resources;

    std::unique_ptr<RenderBin> m_renderBin;
    std::unique_ptr<SettingsSaver> m_settingsSaver;
};
