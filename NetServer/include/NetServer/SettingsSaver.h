// SettingsSaver: runs the settings document's save on a thread of its own, so that a command
// that changes a setting ("SetRenderBinPath ") never waits for the file, nor for another
// program that holds the document's lock, on a thread that serves connections.
//
// Requests made while a save runs are merged into one following save: every change is in the
// file at most one save after its request, however many commands came in between. The save
// function reports its own failures (ServerSettings::Save logs them at LM_ERROR and keeps the
// change for the next save). The thread starts with the first request; the destructor lets a
// requested save run, then joins it. Request is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SettingsSaver {
public:
    explicit SettingsSaver(std::function<void()> save);
    ~SettingsSaver();
    SettingsSaver(const SettingsSaver&) = delete;
    SettingsSaver& operator=(const SettingsSaver&) = delete;

    void Request();

private:
    void Run();

    const std::function<void()> m_save;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;  // guarded by m_mutex
    bool m_stop = false;       // guarded by m_mutex
    std::thread m_thread;      // started by the first Request, under m_mutex
};
