/*
 * Runs posted work on a fixed set of threads: until Stop, pieces under one key run in order and
 * one at a time, while different keys run side by side. A lane stays in m_lanes until a thread
 * finds it empty, and its key is never queued twice in m_ready, which keeps two threads off one
 * lane.
 */
#include "NetServer/StoreLanes.h"

StoreLanes::StoreLanes(int threads, std::function<void()> threadStart) {
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this, threadStart] {
            if (threadStart) threadStart();
            Run();
        });
    }
}

StoreLanes::~StoreLanes() {
    Stop();
}

void StoreLanes::Post(const void* key, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_stop) {
            Lane& lane = m_lanes[key];
            lane.work.push_back(std::move(work));
            // Stays set while the key is queued or served, so a piece posted meanwhile only joins
            // the lane's work.
            if (!lane.scheduled) {
                lane.scheduled = true;
                m_ready.push_back(key);
                m_wake.notify_one();
            }
            return;
        }
    }
    work();
}

bool StoreLanes::Busy(const void* key) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lanes.count(key) != 0;
}

// Must not be called from a piece running on a lane: that lane stays in the map until the piece
// returns, so the wait would not end.
void StoreLanes::Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_lanes.empty(); });
}

void StoreLanes::Stop() {
    Drain();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_stop) return;
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void StoreLanes::Run() {
    // A thread keeps serving the lane it took for a while (a client streaming tasks posts
    // thousands of pieces), then lets the other lanes have their turn.
    constexpr int kPiecesPerTurn = 64;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_ready.empty(); });
        if (m_ready.empty()) return;
        const void* key = m_ready.front();
        m_ready.pop_front();
        for (int piece = 0; piece < kPiecesPerTurn && !m_lanes.at(key).work.empty(); ++piece) {
            std::function<void()> work = std::move(m_lanes.at(key).work.front());
            m_lanes.at(key).work.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // its captures (the connection) go before the lane is released
            lock.lock();
        }
        Lane& lane = m_lanes.at(key);
        if (lane.work.empty()) {
            m_lanes.erase(key);
            if (m_lanes.empty()) m_idle.notify_all();
        } else {
            // Unfinished lanes go to the back: 150 waiting pieces take turns of 64, 64 and 22.
            m_ready.push_back(key);
            m_wake.notify_one();
        }
    }
}
