// StoreLanes: the server's store threads, with one ordered lane per connection.
//
// The reactor thread only frames, checks and dispatches; whatever reads or writes the disk
// for a connection (session, task and resource data, results, the queue documents behind
// task details, the flush answer) is posted to that connection's lane and runs on one of a
// few store threads. Work of one lane runs one piece at a time in posting order, so the
// replies a connection gets keep the order of its requests; different lanes run in parallel,
// which is also what lets their file writes share one group commit.
//
// Ownership: the server object owns it; Stop (or the destructor) lets the queued work run,
// then joins the threads. A key is any pointer that names a lane (the connection); the work
// keeps its connection alive itself. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class StoreLanes {
public:
    // threadStart runs first on each store thread (the server installs its log callback).
    StoreLanes(int threads, std::function<void()> threadStart = std::function<void()>());
    ~StoreLanes();
    StoreLanes(const StoreLanes&) = delete;
    StoreLanes& operator=(const StoreLanes&) = delete;

    // Queues work behind everything posted to the key's lane before. After Stop the work
    // runs on the calling thread (nothing is lost while the server winds down).
    void Post(const void* key, std::function<void()> work);
    // True while the key's lane has queued or running work: anything for that connection
    // must then be posted too, or it would overtake it.
    bool Busy(const void* key) const;
    // Returns once no lane has work (for an orderly stop).
    void Drain();
    // Drains, then ends the threads. Idempotent.
    void Stop();

private:
    struct Lane {
        std::deque<std::function<void()>> work;
        bool scheduled = false;  // in m_ready or running
    };
    void Run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::unordered_map<const void*, Lane> m_lanes;  // only lanes with work
    std::deque<const void*> m_ready;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};
