// StalledWrites: holds every file write of the process (the store lanes stop at their first
// write) from its construction until Release or its destruction, for tests of what the server
// does while its disk does not move.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "NetUtils/AtomicWrite.h"

class StalledWrites {
public:
    StalledWrites() {
        s_stalled = true;
        m_previous = SetAtomicWriteSyscallForTesting(&Write);
    }
    ~StalledWrites() {
        Release();
        SetAtomicWriteSyscallForTesting(m_previous);
    }
    void Release() {
        std::lock_guard<std::mutex> guard(s_mutex);
        s_stalled = false;
        s_released.notify_all();
    }

private:
    static ssize_t Write(int fd, const void* buffer, std::size_t count) {
        std::unique_lock<std::mutex> lock(s_mutex);
        s_released.wait(lock, [] { return !s_stalled; });
        lock.unlock();
        return ::write(fd, buffer, count);
    }
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_released;
    static inline bool s_stalled = false;
    AtomicWriteSyscall m_previous = nullptr;
};
