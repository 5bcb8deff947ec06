// ServerSession: the proxy of one session on the server.
//
// Made by Connection::GetSession (raw pointer, owned by the caller) or Connection::CreateSession.
// It keeps its connection's inner state alive, so deleting the Connection first is safe: the
// proxy's requests then fail. Any thread may call it. SetMonitor(nullptr) and the destructor are
// synchronous (no Monitor callback for this proxy runs after they return) and may be called from
// inside the proxy's own Monitor callback (the running callback is then the last one).
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "fhnr/ServerTask.h"
#include "fhnr/Uuid.h"

namespace fhnr {

class ConnectionImpl;
class Monitor;

class ServerSession {
public:
    ServerSession(std::shared_ptr<ConnectionImpl> link, const Uuid& sessionID);
    virtual ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    const Uuid& GetID() const { return sessionID_; }

    // CLIENT_CMD_DESTROYSESSION: the server destroys the session and its stored data.
    bool Destroy();
    // Subscribes a receiver of this session's task events (not owned), or null to detach.
    void SetMonitor(Monitor* monitor);
    Monitor* GetMonitor() const;

    bool CancelTask(const Uuid& taskID);
    // A list of more than kMaxListIds ids goes as several commands.
    bool CancelTasks(const std::vector<Uuid>& taskIDs);
    bool DestroyTask(const Uuid& taskID);
    bool DestroyTasks(const std::vector<Uuid>& taskIDs);
    // CLIENT_CMD_REQSESSIONRESULTS: for each task with stored results the monitor gets
    // TaskDescription, then TaskResultReady per result.
    bool RequestResults();

    // --- client API -----------------------------------------------------------------------
    // CLIENT_CMD_SETSESSIONDATA with the session data type and the data.
    bool SetSessionData(const QString& dataType, const QByteArray& data);
    // CLIENT_CMD_SETRESOURCEDATA with the resource name and bytes.
    bool SetResourceData(const QString& name, const QByteArray& data);
    // A new task id and CLIENT_CMD_CREATETASK with the description; the proxy of the new task
    // (a null id when the link is closed).
    ServerTask CreateTask(const QString& description);
    ServerTask GetTask(const Uuid& taskID) const;

private:
    // The list form of a command, split into as many packets as its length needs.
    bool SendList(std::uint32_t code, const std::vector<Uuid>& taskIDs);

    std::shared_ptr<ConnectionImpl> link_;
    Uuid sessionID_;
};

}  // namespace fhnr
