// JobQueue: a std::list keeps positions stable, so the task index can hold iterators.
// A task id has more than one entry only in the completed queue (a task run again); the
// first in queue order is then found by comparing positions, which stays rare.
#include "NetServer/JobQueue.h"

#include "NetServer/Job.h"

// The queue owns the jobs still in it; a job taken out by Remove, RemoveJob or PopFront belongs to
// the caller.
JobQueue::~JobQueue() {
    for (Job* job : m_jobs) delete job;
}

bool JobQueue::IsEmpty() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_jobs.empty();
}

std::size_t JobQueue::Size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_jobs.size();
}

// Both indexes take their keys from the job itself, so its task and session ids must not change
// while it is queued: UnindexLocked would look under the new ids and miss the old entries.
void JobQueue::IndexLocked(List::iterator it) {
    m_byTask.emplace((*it)->m_taskID, it);
    ++m_sessionCounts[(*it)->m_sessionID];
}

// Must run before the list entry is erased, since it reads the job through the iterator. Iterators
// are compared because equal task ids can have several entries. A session count that reaches zero
// is removed, as HasSession only asks whether the key exists.
void JobQueue::UnindexLocked(List::iterator it) {
    auto range = m_byTask.equal_range((*it)->m_taskID);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (entry->second == it) {
            m_byTask.erase(entry);
            break;
        }
    }
    auto count = m_sessionCounts.find((*it)->m_sessionID);
    if (count != m_sessionCounts.end() && --count->second == 0) m_sessionCounts.erase(count);
}

void JobQueue::PushBack(Job* job) {
    std::lock_guard<std::mutex> guard(m_lock);
    IndexLocked(m_jobs.insert(m_jobs.end(), job));
}

void JobQueue::PushFront(Job* job) {
    std::lock_guard<std::mutex> guard(m_lock);
    IndexLocked(m_jobs.insert(m_jobs.begin(), job));
}

// The caller holds m_lock. No entry gives end(), and a single one comes straight from the index.
// With several, the list is walked, because the index does not follow queue order: a job added by
// PushFront may be indexed after an older one with the same id.
JobQueue::List::iterator JobQueue::FirstOf(const fhnr::Uuid& taskID) const {
    auto range = m_byTask.equal_range(taskID);
    if (range.first == range.second) return m_jobs.end();
    auto next = range.first;
    if (++next == range.second) return range.first->second;
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
        if ((*it)->m_taskID == taskID) return it;
    }
    return m_jobs.end();
}

Job* JobQueue::Remove(const fhnr::Uuid& taskID) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = FirstOf(taskID);
    if (it == m_jobs.end()) return nullptr;
    Job* job = *it;
    UnindexLocked(it);
    m_jobs.erase(it);
    return job;
}

// Takes out exactly this job, even when others share its task id. The pointer is dereferenced for
// its id, so the job must still exist.
bool JobQueue::RemoveJob(Job* job) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto range = m_byTask.equal_range(job->m_taskID);
    for (auto entry = range.first; entry != range.second; ++entry) {
        if (*entry->second == job) {
            auto it = entry->second;
            UnindexLocked(it);
            m_jobs.erase(it);
            return true;
        }
    }
    return false;
}

Job* JobQueue::Find(const fhnr::Uuid& taskID) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = FirstOf(taskID);
    return it == m_jobs.end() ? nullptr : *it;
}

// The jobs come in index order, which need not be queue order.
std::vector<Job*> JobQueue::FindAll(const fhnr::Uuid& taskID) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Job*> jobs;
    auto range = m_byTask.equal_range(taskID);
    for (auto entry = range.first; entry != range.second; ++entry) jobs.push_back(*entry->second);
    return jobs;
}

Job* JobQueue::PopFront() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_jobs.empty()) return nullptr;
    Job* job = m_jobs.front();
    UnindexLocked(m_jobs.begin());
    m_jobs.pop_front();
    return job;
}

Job* JobQueue::Front() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_jobs.empty() ? nullptr : m_jobs.front();
}

bool JobQueue::HasSession(const fhnr::Uuid& sessionID) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sessionCounts.count(sessionID) != 0;
}

// The callback runs with the queue's non-recursive mutex held, so it must not call back into this
// queue. The same holds for Tail.
Job* JobQueue::FindFirst(const std::function<bool(Job*)>& match) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (Job* job : m_jobs) {
        if (match(job)) return job;
    }
    return nullptr;
}

// Walks back from the end while the callback agrees. For A1, B1, A2, A3 and a test for A, the
// result is A2, A3; A1 is cut off by B1.
std::vector<Job*> JobQueue::Tail(const std::function<bool(Job*)>& belongs) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto first = m_jobs.end();
    while (first != m_jobs.begin() && belongs(*std::prev(first))) --first;
    return std::vector<Job*>(first, m_jobs.end());
}

std::vector<Job*> JobQueue::Jobs() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::vector<Job*>(m_jobs.begin(), m_jobs.end());
}

bool JobQueue::Swap(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto a = FirstOf(taskA);
    auto b = FirstOf(taskB);
    if (a == m_jobs.end() || b == m_jobs.end() || a == b) return false;
    // Both entries leave the indexes while they still hold their old jobs. Only the pointers are
    // exchanged, so A, B, C becomes C, B, A with the list nodes staying in place.
    UnindexLocked(a);
    UnindexLocked(b);
    std::swap(*a, *b);
    IndexLocked(a);
    IndexLocked(b);
    return true;
}
