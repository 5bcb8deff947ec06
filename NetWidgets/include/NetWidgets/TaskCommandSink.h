// fhnr::TaskCommandSink: where a task list sends its task commands.
//
// The task list talks to the server only through this interface. ConnectionCommandSink
// forwards to an fhnr::Connection and the session proxies it hands out; tests put a
// recording sink in its place. Called on the GUI thread; implementations must not block
// (the connection library queues the requests and sends them on its own).
#pragma once

#include <memory>
#include <vector>

#include "fhnr/Uuid.h"

namespace fhnr {

class Connection;

class TaskCommandSink {
public:
    virtual ~TaskCommandSink() = default;

    // False when no session proxy can be had (the link is closed): the task is skipped.
    virtual bool HasSession(const Uuid& sessionID) = 0;
    virtual void CancelTask(const Uuid& sessionID, const Uuid& taskID) = 0;
    virtual void CancelTasks(const Uuid& sessionID, const std::vector<Uuid>& taskIDs) = 0;
    virtual void DestroyTask(const Uuid& sessionID, const Uuid& taskID) = 0;
    virtual void DestroyTasks(const Uuid& sessionID, const std::vector<Uuid>& taskIDs) = 0;
    virtual void PauseTask(const Uuid& taskID, bool pause) = 0;
    virtual void SwapTasks(const Uuid& taskID, const Uuid& otherTaskID) = 0;
};

// Forwards the commands to a connection; each session request goes through a session proxy
// made for it and deleted right after. The connection is not owned.
class ConnectionCommandSink : public TaskCommandSink {
public:
    explicit ConnectionCommandSink(Connection* connection) : m_connection(connection) {}

    bool HasSession(const Uuid& sessionID) override;
    void CancelTask(const Uuid& sessionID, const Uuid& taskID) override;
    void CancelTasks(const Uuid& sessionID, const std::vector<Uuid>& taskIDs) override;
    void DestroyTask(const Uuid& sessionID, const Uuid& taskID) override;
    void DestroyTasks(const Uuid& sessionID, const std::vector<Uuid>& taskIDs) override;
    void PauseTask(const Uuid& taskID, bool pause) override;
    void SwapTasks(const Uuid& taskID, const Uuid& otherTaskID) override;

private:
    Connection* m_connection;
};

}  // namespace fhnr
