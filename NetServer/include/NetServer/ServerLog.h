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

private:
    // Lock held. Opens the file of the given date when it is not the open one.
    void OpenFileFor(const QDate& date);
    void CloseFile();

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
