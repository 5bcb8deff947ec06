/*
 * Keeps the times and the outcome of each task in one map under one mutex, fed by callbacks from
 * several threads. An event either stamps a mark or records a failure, and both wake WaitForEnd to
 * check its tasks again. The first event that names a task creates its entry, so tasks need no
 * registration.
 */
#include "TaskTimeline.h"

namespace farmbench {

double TaskTimes::Span(Mark from, Mark to) const {
    if (!Has(from) || !Has(to)) return -1;
    return std::chrono::duration<double, std::milli>(at[to] - at[from]).count();
}

void TaskTimeline::MarkNow(const fhnr::Uuid& task, Mark mark) {
    // Read before locking, so that waiting for the mutex does not count as task time.
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::time_point& slot = times_[task].at[mark];
        // The first time a task passes a point counts.
        if (slot == Clock::time_point()) slot = now;
    }
    changed_.notify_all();
}

TaskTimes TaskTimeline::Times(const fhnr::Uuid& task) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = times_.find(task);
    return it == times_.end() ? TaskTimes() : it->second;
}

// The caller must hold mutex_; it is not recursive, so locking here would deadlock. A task without
// an entry has not ended.
bool TaskTimeline::EndedLocked(const fhnr::Uuid& task) const {
    auto it = times_.find(task);
    return it != times_.end() && (it->second.failed || it->second.Has(kClientCompleted));
}

bool TaskTimeline::WaitForEnd(const std::vector<fhnr::Uuid>& tasks, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping too, so an empty list or tasks that have already
    // ended return true at once. The mutex is released during the sleep, which lets the callbacks
    // record.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const fhnr::Uuid& task : tasks)
            if (!EndedLocked(task)) return false;
        return true;
    });
}

// Unlike a mark, a later failure replaces the earlier code and message.
void TaskTimeline::Fail(const fhnr::Uuid& task, unsigned code, const QString& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TaskTimes& times = times_[task];
        times.failed = true;
        times.errorCode = code;
        times.errorMessage = message;
    }
    changed_.notify_all();
}

void TaskTimeline::TaskStarted(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned) {
    MarkNow(task.GetID(), kClientStarted);
}

void TaskTimeline::TaskCompleted(fhnr::ServerSession&, fhnr::ServerTask& task) {
    MarkNow(task.GetID(), kClientCompleted);
}

void TaskTimeline::TaskFailed(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned errorCode,
                              const QString& errorMessage) {
    Fail(task.GetID(), errorCode, errorMessage);
}

void TaskTimeline::TaskCancelled(fhnr::ServerSession&, fhnr::ServerTask& task) {
    // A cancelled task counts as failed with code 0, so a wait for it ends before the deadline.
    Fail(task.GetID(), 0, QStringLiteral("cancelled"));
}

void TaskTimeline::TaskRenderTime(fhnr::ServerSession&, fhnr::ServerTask& task, unsigned ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes nobody, since no wait depends on the render time.
        times_[task.GetID()].serverRenderTimeMs = ms;
    }
}

void TaskTimeline::WorkerStartFailed(unsigned int, QString, int) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workerStartFailed_ = true;
    }
    changed_.notify_all();
}

bool TaskTimeline::WorkerStartFailed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workerStartFailed_;
}

}  // namespace farmbench
