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
// records (flushed after each) and is reopened when the local date changes.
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
// Thread-safety: every function here may be called from any thread. Write serialises on
// the log's own lock, which is the last lock in the server's lock order: nothing else is
// taken while it is held.
#pragma once

#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>
#include <ace/Thread_Mutex.h>

#include <QDateTime>
#include <QString>
#include <cstdio>
#include <functional>

#include "fhnr/Uuid.h"

class ACE_Log_Record;

class ServerLog {
public:
    // Stores the folder (a separator is appended when missing) and creates it with every
    // missing parent. When that fails the log still echoes to the standard output.
    explicit ServerLog(const QString& folder);
    ~ServerLog();

    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    // Writes one record. LM_DEBUG records are dropped; a level without a name is written
    // with an empty level field.
    void Write(unsigned level, const QString& source, const fhnr::Uuid& sessionID,
               const fhnr::Uuid& taskID, const QString& message);
    void Write(unsigned level, const QString& source, const QString& message);

    // "Tessaril Network Rendering Server - start log" / "stop log" at LM_STARTUP from
    // source "ServerLog".
    void StartLog();
    void StopLog();

    const QString& Folder() const { return m_folder; }
    // The file the records of the given local date go to.
    QString FilePathFor(const QDate& date) const;

    // Test seams: the clock that stamps records (local time) and the stream that receives
    // the echo (null turns the echo off). Set them before the log is shared between threads.
    void SetClock(std::function<QDateTime()> clock);
    void SetEcho(std::FILE* stream);

    // The name a level prints as ("LM_INFO"), empty for a value that is not a level.
    static QString LevelName(unsigned level);

    // Longest source and message written whole; longer ones are cut (see CutText).
    static constexpr int kMaxSourceChars = 256;
    static constexpr int kMaxMessageChars = 4096;
    // Identical consecutive records written before repetitions are counted instead.
    static constexpr int kFreeRepeats = 3;
    // How long counted repetitions are held back before their count is written.
    static constexpr qint64 kRepeatWindowMs = 1000;

private:
    // Lock held. Write with fields already cut to size.
    void WriteCut(unsigned level, const QString& source, const fhnr::Uuid& sessionID,
                  const fhnr::Uuid& taskID, const QString& message);
    // Lock held. Opens the file of the given date when it is not the open one.
    void OpenFileFor(const QDate& date);
    void CloseFile();
    // Lock held. Writes one record line to the file and the echo.
    void WriteLine(const QDateTime& now, unsigned level, const QString& source,
                   const fhnr::Uuid& sessionID, const fhnr::Uuid& taskID, const QString& message);
    // Lock held. Writes the count of held-back repetitions, if any, and resets it.
    void WriteRepeatCount(const QDateTime& now);

    // The last record written and how often it came in a row (lock held).
    struct LastRecord {
        unsigned level = 0;
        QString source;
        fhnr::Uuid sessionID;
        fhnr::Uuid taskID;
        QString message;
        int run = 0;               // identical records in a row, the first one included
        qint64 heldBack = 0;       // repetitions counted, not written
        QDateTime heldSince;       // when the first of them came
    };
    LastRecord m_last;

    ACE_Thread_Mutex m_lock;
    QString m_folder;
    std::function<QDateTime()> m_clock;
    std::FILE* m_echo = stdout;
    std::FILE* m_file = nullptr;
    QDate m_fileDate;
};

// The global log. StartServerLog creates it (and writes the start record) when there is
// none; StopServerLog writes the stop record, deletes it and clears it. The desktop shell
// may instead create its own ServerLog and hand it over with SetGlobalServerLog, which takes
// ownership (and returns the previous log, now owned by the caller).
void StartServerLog(const QString& folder);
void StopServerLog();
bool HasServerLog();
ServerLog* SetGlobalServerLog(ServerLog* log);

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
