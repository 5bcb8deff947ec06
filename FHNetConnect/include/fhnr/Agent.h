// Agent: the base of everything that executes tasks (the node agent towards its server, the
// worker towards its node agent).
//
// Connection::RunAgent serves one agent: while it runs, the library calls the command
// operations below and the agent reports back with the Notify* calls, RequestResource and
// SetError. The agent is not owned by the library; it must outlive RunAgent.
//
// Threads. GetDataType is called once on the RunAgent thread. SetSessionData and ExecuteTask
// (and SetResourceData that no RequestResource asked for) run one at a time, in arrival order,
// on the connection's command thread; ExecuteTask may block for the whole task. CancelTask (and
// a SetResourceData arriving during a task) runs on the connection's callback thread while
// ExecuteTask blocks, so it must not wait for ExecuteTask. When the link ends or StopAgent is
// called during a task, RunAgent calls CancelTask (again each second) until ExecuteTask returns.
// The Notify* calls, RequestResource, SetError and the getters may be called from any thread;
// they return an error when no RunAgent is serving this agent.
//
// Task results (the value ExecuteTask returns) and the report the library sends for them:
//   0 completed  -> AGENT_STATUS_TASKCOMPLETED
//   1 failed     -> AGENT_STATUS_TASKERROR with GetErrorCode() and GetErrorMessage()
//   2 not done   -> AGENT_STATUS_TASKRETURNED (the server queues the task again)
//   3 cancelled  -> AGENT_STATUS_TASKCANCELLED
// Any other value is reported as failed. The error is cleared before each ExecuteTask.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fhnr/Uuid.h"

namespace fhnr {

class ConnectionImpl;
struct ResourceRequest;

class Agent {
public:
    enum TaskResult : unsigned {
        TaskResultCompleted = 0,
        TaskResultFailed = 1,
        TaskResultNotDone = 2,
        TaskResultCancelled = 3,
    };
    static constexpr int kDefaultResourceTimeoutMs = 120000;

    Agent();
    virtual ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // --- operations the library calls --------------------------------------------------------
    // The text of AGENT_REGISTER: "{type}:{version}" for the node agent.
    virtual QString GetDataType() = 0;
    virtual unsigned Initialise();
    virtual unsigned Terminate();
    // AGENT_CMD_SETSESSIONDATA. sessionInfo is "{session data type}|{session name}"; a null
    // session id (with no data and empty info) means: give the session up.
    virtual unsigned SetSessionData(const Uuid& sessionID, const void* data, std::uint32_t size,
                                    const QString& sessionInfo);
    // AGENT_CMD_SETRESOURCEDATA that no RequestResource is waiting for.
    virtual unsigned SetResourceData(const Uuid& sessionID, const QString& name, const void* data,
                                     std::uint32_t size);
    // AGENT_CMD_EXECUTETASK. taskInfo is "{task type}|description:{task description}"; the
    // session is the one of the last SetSessionData. Blocks until the task has ended.
    virtual unsigned ExecuteTask(const Uuid& taskID, const void* data, std::uint32_t size,
                                 const QString& taskInfo) = 0;
    // AGENT_CMD_CANCELTASK (null id: the current task), and the library's own cancel when the
    // link ends during a task.
    virtual unsigned CancelTask(const Uuid& taskID);

    // --- reports the agent sends -------------------------------------------------------------
    // Each returns 0 when the packet was sent, -1 otherwise.
    int NotifyTaskStarting(const Uuid& sessionID, const Uuid& taskID, unsigned resultsExpected);
    int NotifyTaskProgress(const Uuid& sessionID, const Uuid& taskID, float progress);
    int NotifyTaskWarning(const Uuid& sessionID, const Uuid& taskID, unsigned level);
    // One result's bytes. With releaseData the library frees data with delete[] (it must come
    // from new char[]) after sending, also when sending fails.
    int NotifyResultAvailable(const Uuid& sessionID, const Uuid& taskID, unsigned resultNumber,
                              const void* data, std::uint32_t size, bool releaseData);
    // One result read from a file; with removeFile the file is deleted once it has been sent.
    // A file that cannot be read is sent as a result without data and returns -1.
    int NotifyResultAvailable(const Uuid& sessionID, const Uuid& taskID, unsigned resultNumber,
                              const QString& filePath, bool removeFile);

    // Asks the peer for a resource of the session and blocks until it arrives, the link ends,
    // StopAgent is called or the resource time-out passes without the answer beginning (an
    // answer that has begun is waited for to its end; a peer that stalls in it ends the
    // link). Returns 0 with *data (from new char[], the caller frees it with delete[]; null
    // when size is 0) and *size; 1 when the peer has no such resource (an empty answer), 2 when
    // the link ended, 3 on time-out, 4 when no RunAgent serves this agent.
    unsigned RequestResource(const Uuid& sessionID, const QString& name, char** data,
                             std::uint32_t* size);
    // The same, writing the resource to filePath as it arrives, never holding it in memory:
    // the bytes go to a temporary file beside filePath that replaces it once complete (so an
    // answer cut off leaves filePath as it was and no temporary file behind). The file is a
    // working copy, not synced to disk. 5 when the file cannot be written (nothing is left
    // behind then either); with 1 the file is left untouched.
    unsigned RequestResource(const Uuid& sessionID, const QString& name, const QString& filePath);
    // The same, writing the resource into the open file fd, from its offset, as it arrives;
    // *size gets the resource's size. The caller keeps fd (it is not closed) and owns what was
    // written, also when the request fails (e.g. an unnamed staging file it discards).
    // 5 when fd cannot be written.
    unsigned RequestResource(const Uuid& sessionID, const QString& name, int fd,
                             std::uint64_t* size);
    void SetResourceTimeout(int timeoutMs);

    void SetError(unsigned code, const QString& message);
    unsigned GetErrorCode() const;
    QString GetErrorMessage() const;

private:
    friend class ConnectionImpl;
    std::shared_ptr<ConnectionImpl> Link() const;
    unsigned Request(const std::shared_ptr<ResourceRequest>& request);
    void Attach(const std::shared_ptr<ConnectionImpl>& link);
    void Detach();

    mutable std::mutex mutex_;
    std::shared_ptr<ConnectionImpl> link_;  // set while RunAgent serves this agent
    unsigned errorCode_ = 0;
    QString errorMessage_;
    int resourceTimeoutMs_ = kDefaultResourceTimeoutMs;
};

}  // namespace fhnr
