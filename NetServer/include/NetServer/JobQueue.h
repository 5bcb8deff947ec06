// JobQueue: a locked double-ended queue of jobs.
//
// The queue owns the jobs in it: its destructor deletes every job still there; Remove and
// PopFront hand ownership to the caller. Jobs are indexed by task id, so look-ups and
// removals do not scan the queue.
//
// Thread-safety: every operation takes the queue's own lock except Find, whose callers hold
// the server lock. Jobs are never deleted by the queue while it is in use.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fhnr/Uuid.h"

class Job;

class JobQueue {
public:
    JobQueue() = default;
    virtual ~JobQueue();

    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    bool IsEmpty() const;
    std::size_t Size() const;
    void PushBack(Job* job);
    void PushFront(Job* job);
    // Takes the first job of that task out of the queue; null when there is none.
    Job* Remove(const fhnr::Uuid& taskID);
    // Takes this very job out of the queue; false when it is not in it.
    bool RemoveJob(Job* job);
    // The first job of that task, left in the queue. Caller holds the server lock.
    Job* Find(const fhnr::Uuid& taskID) const;
    // Every job of that task (a finished task run again has several), left in the queue.
    std::vector<Job*> FindAll(const fhnr::Uuid& taskID) const;
    Job* PopFront();
    Job* Front() const;
    // True when a job of the session is in the queue.
    bool HasSession(const fhnr::Uuid& sessionID) const;
    // The jobs at the back of the queue for which belongs is true, up to the first (from the
    // back) for which it is false; in queue order.
    std::vector<Job*> Tail(const std::function<bool(Job*)>& belongs) const;
    // The first job, in queue order, for which match is true; null when none.
    Job* FindFirst(const std::function<bool(Job*)>& match) const;
    // The jobs in queue order.
    std::vector<Job*> Jobs() const;
    // Exchanges the places of the first jobs of two tasks; false unless both are present
    // at different places.
    bool Swap(const fhnr::Uuid& taskA, const fhnr::Uuid& taskB);

private:
    using List = std::list<Job*>;

    // Lock held. The first position of the task, or end().
    List::iterator FirstOf(const fhnr::Uuid& taskID) const;
    void IndexLocked(List::iterator it);
    void UnindexLocked(List::iterator it);

    mutable std::mutex m_lock;
    mutable List m_jobs;
    std::unordered_multimap<fhnr::Uuid, List::iterator> m_byTask;
    std::unordered_map<fhnr::Uuid, std::size_t> m_sessionCounts;
};
