// ServerLog: the server's daily log file, echoed to the standard output.
//
// One process-wide instance (the global log) is created by the shell that runs the server
// before the server object exists and is stopped after it is gone. Every other part of the
// server writes through LogMessage / LogTaskMessage, which do nothing while there is no
// global log. Records that ACE produces on a server thread reach the same file through the
// ServerMessageCallback installed on that thread.
//
// File: <folder>log_yyyyMMdd.txt (local date), lines ending in CR LF; a new file starts with
// seven header lines. Record: "time, level, source, session, task, message". CR and LF inside
// a field are written as blanks so one record is always one line. The file stays open between
// records and is reopened when the local date changes. It is for the server's user only
// (0600; a file of today that an earlier version left readable by others is narrowed).
// The folder is opened once; each day's file is opened below its descriptor without following
// a link (O_NOFOLLOW), and a file there that is no regular file or belongs to another user is
// refused (nothing is written to it; the refusal is said as below), so neither a link nor
// another user's file put in its place ever receives the server's records.
//
// Writer: Write never waits for the disk. It stamps the record, folds repetitions (below)
// and queues it in memory; one writer thread of the log's own writes the queued records in
// order to the file and the echo, as soon as it gets to them. Each record is whole in the
// file or absent: a write the disk cuts short (full disk) is cut back to the last whole
// record. The queue is bounded (kMaxQueuedBytes): while it is full, records are dropped and
// counted, and "N log records were lost: the log writer fell behind" is queued as soon as
// the writer makes room. Flush waits until every record queued before it is written; the destructor
// writes everything still queued.
//
// Echo: the writer never waits for the reader of the echo (see OutputEcho): lines its
// reader has no room for are dropped from the echo only, counted and said there once it has
// room again. So a standard output nobody reads costs the file no record, and the stop ends
// as soon as the disk has taken what was queued.
//
// Disk refusals: records the disk refused (the file cannot be opened, the write fails or is
// cut back) are counted, and "N log records were not written to <file>: <reason>" goes to the
// error echo (standard error): at once for the first of them, then at most once every
// kRefusalNoticeMs while the disk keeps refusing, and with what is left when the log stops.
//
// Size: a field longer than the log keeps (kMaxSourceChars, kMaxMessageChars) is cut and says
// its full length, and texts that peers send are logged through PeerText, so what one peer
// sends costs the log a bounded amount per record, however long its texts are.
//
// Bursts: a record identical to the one before (level, source, ids and message) is written
// kFreeRepeats times; further repetitions within kRepeatWindowMs of the first one held back
// are counted instead, and "Previous record repeated N more times" is written (with the
// repeated record's level, source and ids) when a different record arrives, when the window
// has passed, or when the log stops. A flood of one record costs a few lines, not millions.
//
// Thread-safety: every function here may be called from any thread. Write holds the log's
// own lock only to stamp and queue the record; it is the last lock in the server's lock
// order, and the writer thread takes no other lock (it never calls back into the server).
#pragma once

#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>

#include <QDateTime>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "NetUtils/FolderHandle.h"
#include "fhnr/Uuid.h"

class ACE_Log_Record;
class OutputEcho;

class ServerLog {
public:
    // Stores the folder (a separator is appended when missing), creates it with every
    // missing parent, opens it as open(2) finds it and starts the writer thread. When the
    // folder cannot be made the log still echoes to the standard output.
    explicit ServerLog(const QString& folder);
    // The same for the entry `name` of an opened folder (the server's working folder and
    // "logs"): made 0700 when missing, opened without following a link in its place.
    ServerLog(const FolderHandle& parent, const QString& name);
    // Queues any count still held back, writes everything queued and ends the writer.
    ~ServerLog();

    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Queues one record for the writer and returns without waiting for it. LM_DEBUG records
    // are dropped; a level without a name is written with an empty level field.
    void Write(unsigned level, const QString& source, const fhnr::Uuid& sessionID,
               const fhnr::Uuid& taskID, const QString& message);
    void Write(unsigned level, const QString& source, const QString& message);

    // "Tessaril Network Rendering Server - start log" / "stop log" at LM_STARTUP from
    // source "ServerLog".
    void StartLog();
    void StopLog();
    // Returns once every record queued before the call was handed to the file and the echo
    // (the disk or the echo's reader may have refused it).
    void Flush();

    const QString& Folder() const { return m_folder; }
    // The file the records of the given local date go to.
    QString FilePathFor(const QDate& date) const;

    // The echo of the records (standard output unless set; null turns it off) and the echo
    // that is told of records the disk refused (standard error unless set; null: nowhere).
    // The echoes must outlive the log.
    void SetEcho(OutputEcho* echo);
    void SetErrorEcho(OutputEcho* echo);

    // Test seams: the clock that stamps records (local time) and a hook the writer thread
    // calls before it writes each batch of records (a test blocks in it to stand for a
    // stalled disk).
    void SetClock(std::function<QDateTime()> clock);
    void SetWriterHook(std::function<void()> hook);

    // The name a level prints as ("LM_INFO"), empty for a value that is not a level.
    static QString LevelName(unsigned level);

    // Longest source and message written whole; longer ones are cut (see CutText).
    static constexpr int kMaxSourceChars = 256;
    static constexpr int kMaxMessageChars = 4096;
    // Identical consecutive records written before repetitions are counted instead.
    static constexpr int kFreeRepeats = 3;
    // How long counted repetitions are held back before their count is written.
    static constexpr qint64 kRepeatWindowMs = 1000;
    // Memory the queued records may take (their texts and bookkeeping). Far more than the
    // log writes in a second on any disk, small beside the server's buffers: a writer that
    // falls this far behind is facing a stalled disk or a flood, and records are dropped.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t(8) << 20;
    // Most bytes of whole records the writer hands the file in one write.
    static constexpr std::size_t kMaxWriteBytes = std::size_t(256) << 10;
    // While the disk keeps refusing records, how often at most their count is said: often
    // enough for an operator to see it soon, seldom enough that a full disk does not flood
    // standard error (the journal limits a service's messages per 30 s the same way).
    static constexpr qint64 kRefusalNoticeMs = 30000;

private:
    struct Record {
        QDateTime time;
        unsigned level = 0;
        QString source;
        fhnr::Uuid sessionID;
        fhnr::Uuid taskID;
        QString message;
    };

    // Lock held. Folds repetitions and queues the record (fields already cut to size).
    void WriteCut(const QDateTime& now, unsigned level, const QString& source,
                  const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, const QString& message);
    // Lock held. Queues the record when there is room, else counts it as lost; queues the
    // count of lost records first when there is room again. force queues whatever the room.
    void Queue(Record record, bool force = false);
    // Lock held. Queues the count of held-back repetitions, if any, and resets it.
    void QueueRepeatCount(const QDateTime& now, bool force = false);
    // Lock held. Queues the count of records lost to a full queue, if any, and resets it.
    void QueueLostCount(const QDateTime& now, bool force = false);

    // Writer thread only, from here on.
    void WriterLoop();
    void WriteBatch(const std::deque<Record>& batch, OutputEcho* echo);
    // Appends the lines (whole records, each ending at one of ends) to the file of the date,
    // cutting the file back to the last whole record when the disk takes only part, and
    // counts the records the disk refused.
    void WriteToFile(const QDate& date, QByteArray lines, std::vector<qsizetype> ends);
    // Counts records the file of the date refused for the reason.
    void CountRefused(const QDate& date, std::size_t records, const QString& reason);
    // Says the count of refused records on the error echo when it is due (or now, with
    // force) and resets it.
    void SayRefused(bool force);
    // Opens the file of the given date when it is not the open one; false, with *why, when it
    // cannot or the file is refused.
    bool OpenFileFor(const QDate& date, QString* why);
    // Starts the writer thread (the constructors' last step).
    void StartWriter();
    void CloseFile();
    static std::size_t QueuedSize(const Record& record);

    // The last record queued and how often it came in a row (lock held).
    struct LastRecord {
        unsigned level = 0;
        QString source;
        fhnr::Uuid sessionID;
        fhnr::Uuid taskID;
        QString message;
        int run = 0;          // identical records in a row, the first one included
        qint64 heldBack = 0;  // repetitions counted, not written
        QDateTime heldSince;  // when the first of them came
    };

    // Guarded by m_lock.
    std::mutex m_lock;
    std::condition_variable m_queued;   // records queued, or the log stops
    std::condition_variable m_written;  // m_writtenCount grew
    LastRecord m_last;
    std::deque<Record> m_queue;
    std::size_t m_queuedBytes = 0;
    std::uint64_t m_queuedCount = 0;   // records ever queued
    std::uint64_t m_writtenCount = 0;  // of them, written (or lost to the disk)
    qint64 m_lost = 0;                 // dropped for want of room, not yet reported
    bool m_stopping = false;
    std::function<QDateTime()> m_clock;
    OutputEcho* m_echo;
    OutputEcho* m_errorEcho;
    std::function<void()> m_writerHook;

    // Set once, before the writer starts.
    QString m_folder;    // the folder's path, for messages
    FolderHandle m_dir;  // the folder (not open when it could not be opened)
    QString m_dirError;  // why it could not be opened

    // Writer thread only.
    int m_fd = -1;
    QDate m_fileDate;
    // Records the disk refused and not yet said, the file and the reason of the last refusal,
    // and when a count was last said.
    struct Refused {
        std::uint64_t records = 0;
        QDate fileDate;
        QString reason;
        std::chrono::steady_clock::time_point saidAt;
        bool saidBefore = false;
    } m_refused;

    std::thread m_writer;  // last: started once everything above is set up
};

// The global log. StartServerLog creates it (and writes the start record) when there is
// none; StopServerLog writes the stop record, deletes it and clears it. The desktop shell
// may instead create its own ServerLog and hand it over with SetGlobalServerLog, which takes
// ownership (and returns the previous log, now owned by the caller).
void StartServerLog(const QString& folder);
void StopServerLog();
bool HasServerLog();
ServerLog* SetGlobalServerLog(ServerLog* log);
// Flush of the global log; does nothing while there is none.
void FlushServerLog();

// Writes one record to the global log; does nothing while there is none.
void LogMessage(unsigned level, const QString& source, const QString& message);
void LogTaskMessage(unsigned level, const QString& source, const fhnr::Uuid& sessionID,
                    const fhnr::Uuid& taskID, const QString& message);

// The id as text; the empty text for the null id.
QString UuidToString(const fhnr::Uuid& id);

// The text whole when it has at most keep characters, else its first keep characters
// followed by "... (N characters)" with its full length.
QString CutText(const QString& text, int keep);
// A text a peer sent (a name, a command, a description, an error message) as a record
// quotes it: cut to its first kPeerTextChars characters.
constexpr int kPeerTextChars = 200;
QString PeerText(const QString& text);

// Routes the ACE log records of the threads it is installed on into the global log with
// the source "internal".
class ServerMessageCallback : public ACE_Log_Msg_Callback {
public:
    ~ServerMessageCallback() override;
    void log(ACE_Log_Record& record) override;
};

// On the calling thread's ACE log object: set MSG_CALLBACK, clear STDERR and route records
// to the callback. ACE keeps these settings per thread, so every server thread calls this
// at its start.
void InstallServerMessageCallback(ServerMessageCallback* callback);
