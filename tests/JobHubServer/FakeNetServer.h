// A stand-in for the server core, for the shell tests: it launches as told, blocks in
// WaitForExit until Terminate, and records every call in a shared event log that outlives it,
// so a test can check the order of server calls and status reports.
#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetServer/NetServer.h"

class EventLog {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool Contains(const std::string& event) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& e : m_events)
            if (e == event) return true;
        return false;
    }
    // Waits (with a deadline) until event has been recorded.
    bool WaitFor(const std::string& event, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& e : m_events)
                if (e == event) return true;
            return false;
        });
    }
    // Waits (with a deadline) until count events start with prefix.
    bool WaitForCount(const std::string& prefix, size_t count, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t found = 0;
            for (const auto& e : m_events)
                if (e.rfind(prefix, 0) == 0) ++found;
            return found >= count;
        });
    }
    // The recorded events that start with prefix, in order.
    std::vector<std::string> Matching(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : Events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

class FakeNetServer : public fhnr::NetServer {
public:
    FakeNetServer(std::shared_ptr<EventLog> log, fhnr::LaunchStatus launch)
        : m_log(std::move(log)), m_launch(launch) {}
    ~FakeNetServer() override {
        if (!m_shutdownDone) Shutdown();
        m_log->Add("delete");
    }
    void SetTaskObserver(fhnr::ITaskObserver*) override {}
    void Terminate() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_terminated = true;
        m_log->Add("terminate");
        m_exit.notify_all();
    }
    void WaitForExit() override {
        m_log->Add("wait-for-exit");
        std::unique_lock<std::mutex> lock(m_mutex);
        m_exit.wait(lock, [&] { return m_terminated; });
    }
    void WaitForLaunch() override { m_log->Add("wait-for-launch"); }
    fhnr::LaunchStatus LaunchStatus() override { return m_launch; }
    void Shutdown() override {
        if (m_shutdownDone) return;
        m_shutdownDone = true;
        m_log->Add("shutdown");
    }

private:
    std::shared_ptr<EventLog> m_log;
    fhnr::LaunchStatus m_launch;
    std::mutex m_mutex;
    std::condition_variable m_exit;
    bool m_terminated = false;
    bool m_shutdownDone = false;
};
