/*
 * Indexes two lists as one: job entries, turned into details on each call, then details already
 * complete.
 */
#include "NetServer/TaskListSnapshot.h"

TaskDetails TaskListSnapshot::DetailsOf(const Entry& entry) {
    TaskDetails details = ::DetailsOf(*entry.job.values, entry.job.place);
    details.progress = entry.progress;
    details.warning = entry.warning;
    return details;
}

TaskListSnapshot::TaskListSnapshot(std::vector<Entry> jobs, std::vector<TaskDetails> neverQueued)
    : m_jobs(std::move(jobs)), m_neverQueued(std::move(neverQueued)) {}

TaskDetails TaskListSnapshot::At(std::size_t index) const {
    if (index < m_jobs.size()) return DetailsOf(m_jobs[index]);
    // With 3 jobs, index 4 reads m_neverQueued[1]; index must be below both sizes added together.
    return m_neverQueued[index - m_jobs.size()];
}
