// ServerTask: a small proxy of one task on the server, handed to Monitor callbacks and returned
// by the client API. A value: copy it freely. It refers to the connection it came from; once
// that link is closed every request returns false / an error. Thread-safe as the connection is.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "fhnr/Uuid.h"

namespace fhnr {

class ConnectionImpl;

class ServerTask {
public:
    ServerTask() = default;
    ServerTask(std::shared_ptr<ConnectionImpl> link, const Uuid& sessionID, const Uuid& taskID);

    const Uuid& GetID() const { return taskID_; }
    const Uuid& GetSessionID() const { return sessionID_; }

    // CLIENT_CMD_REQTASKRESULT: the bytes arrive through Monitor::TaskResult (or
    // ServerMonitor::TaskResult). Returns 0 when sent, -1 when the link is closed.
    int RequestResult(unsigned resultNumber);

    // --- client API -----------------------------------------------------------------------
    // CLIENT_CMD_SETTASKDATA: the task type (e.g. "fhd::snapshot") and the task's data.
    bool SetTaskData(const QString& taskType, const QByteArray& data);
    // CLIENT_CMD_EXECUTETASK with the options text "{agent type}[|{further text}]".
    bool Execute(const QString& options);
    bool Cancel();
    bool Destroy();
    // Requests result resultNumber and blocks until its bytes arrive, the link ends or
    // timeoutMs passes. Returns 0 with *data filled (empty when the server has no such
    // result), -1 when the link ended, -2 on time-out. The answer is taken by the reader
    // thread, so this works from any thread, a callback included (the callbacks that follow
    // wait meanwhile).
    int FetchResult(unsigned resultNumber, QByteArray* data, int timeoutMs = 60000);

private:
    std::shared_ptr<ConnectionImpl> link_;
    Uuid sessionID_;
    Uuid taskID_;
};

}  // namespace fhnr
