// TaskTimeline: when each task passed each point on its way through the farm.
//
// It is the client's session monitor (the server's task events as the submitting client sees
// them) and the agent's task listener (the worker's reports as the agent relays them); the
// rig adds the marks it takes itself (execute sent, agent operation entered and returned).
// Thread-safe: the client's callback thread, the agent's command and link threads and the
// benchmark's thread all mark at once; waits are condition waits with a deadline.
#pragma once

#include <QString>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "NodeAgent/ITaskListener.h"
#include "fhnr/Monitor.h"
#include "fhnr/Uuid.h"

namespace farmbench {

using Clock = std::chrono::steady_clock;

// The points of one task, in the order a task passes them.
enum Mark : int {
    kExecuteSent = 0,  // the client sent CLIENT_CMD_EXECUTETASK
    kAgentReceived,    // the agent's ExecuteTask was entered
    kWorkerStarted,    // the agent relayed the worker's start report
    kWorkerCompleted,  // the agent relayed the worker's completion
    kAgentReturned,    // the agent's ExecuteTask returned
    kClientStarted,    // the client heard that the task started
    kClientCompleted,  // the client heard that the task completed
    kMarkCount
};

struct TaskTimes {
    std::array<Clock::time_point, kMarkCount> at{};
    unsigned serverRenderTimeMs = 0;  // the render time the server reported with the completion
    bool failed = false;
    unsigned errorCode = 0;
    QString errorMessage;

    bool Has(Mark mark) const { return at[mark] != Clock::time_point(); }
    // Milliseconds from one mark to another; negative when either is missing.
    double Span(Mark from, Mark to) const;
};

class TaskTimeline : public fhnr::Monitor, public ITaskListener {
public:
    void MarkNow(const fhnr::Uuid& task, Mark mark);
    TaskTimes Times(const fhnr::Uuid& task) const;
    // Waits until every task has completed or failed (true), or the deadline passes (false).
    bool WaitForEnd(const std::vector<fhnr::Uuid>& tasks, int timeoutMs) const;

    // --- fhnr::Monitor (client callback thread) ---------------------------------------------
    void TaskStarted(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned) override;
    void TaskCompleted(fhnr::ServerSession&, fhnr::ServerTask& task) override;
    void TaskFailed(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned errorCode,
                    const QString& errorMessage) override;
    void TaskCancelled(fhnr::ServerSession&, fhnr::ServerTask& task) override;
    void TaskRenderTime(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned ms) override;

    // --- ITaskListener (agent threads) -------------------------------------------------------
    void TaskCreated(fhnr::Uuid, fhnr::Uuid, QString, QString, QString) override {}
    void TaskQueuing(fhnr::Uuid) override {}
    void TaskStopped(fhnr::Uuid) override {}
    void TaskCancelled(fhnr::Uuid) override {}
    void TaskActive(fhnr::Uuid task) override { MarkNow(task, kWorkerStarted); }
    void TaskComplete(fhnr::Uuid task) override { MarkNow(task, kWorkerCompleted); }
    void TaskFailed(fhnr::Uuid, unsigned, QString) override {}
    void TaskProgressUpdate(fhnr::Uuid, int) override {}
    void TaskWarning(fhnr::Uuid, int) override {}
    void TaskResultReceived(fhnr::Uuid, QString) override {}
    void WorkerStartFailed(unsigned int errorCode, QString reason, int retryMs) override;
    void WorkerStartRecovered() override {}

    // True once the agent said its worker could not be started at all.
    bool WorkerStartFailed() const;

private:
    bool EndedLocked(const fhnr::Uuid& task) const;
    void Fail(const fhnr::Uuid& task, unsigned code, const QString& message);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unordered_map<fhnr::Uuid, TaskTimes> times_;
    bool workerStartFailed_ = false;
};

}  // namespace farmbench
