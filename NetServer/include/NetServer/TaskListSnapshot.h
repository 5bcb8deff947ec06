// TaskListSnapshot: the full task list as it stood under the server lock, made into TaskDetails
// one record at a time as it is sent.
//
// ServerQueue::TakeTaskList takes it at a cost of one shared copy of values per job (see
// JobValues) plus the few records that need the session store (a running job's progress and
// warning, tasks created but never queued); nothing is converted while the lock is held. Order:
// the pending jobs, the active jobs, the completed jobs, then the tasks never queued.
// Immutable once made; safe to read from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "NetServer/JobValues.h"
#include "NetServer/TaskDetails.h"

class TaskListSnapshot {
public:
    struct Entry {
        PlacedJob job;
        float progress = 0.0f;  // the store's, for running jobs
        int warning = 0;
    };
    // The record of one entry.
    static TaskDetails DetailsOf(const Entry& entry);

    TaskListSnapshot(std::vector<Entry> jobs, std::vector<TaskDetails> neverQueued);

    std::size_t Size() const { return m_jobs.size() + m_neverQueued.size(); }
    // The record at index (< Size()).
    TaskDetails At(std::size_t index) const;

private:
    std::vector<Entry> m_jobs;
    std::vector<TaskDetails> m_neverQueued;
};
