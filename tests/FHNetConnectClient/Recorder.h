// Records callback calls as lines of text and lets a test wait for a given count with a
// deadline.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fhnr::test {

class Recorder {
public:
    void Add(const QString& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.append(line);
        cv_.notify_all();
    }
    bool WaitForCount(int count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return lines_.size() >= count; });
    }
    bool WaitForLine(const QString& line, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return lines_.contains(line); });
    }
    QStringList Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    QStringList lines_;
};

}  // namespace fhnr::test
