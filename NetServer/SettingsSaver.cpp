/*
 * Runs the save callback on a thread that the first request starts; requests made while a save is
 * due or running merge into one further save.
 */
#include "NetServer/SettingsSaver.h"

#include <utility>

SettingsSaver::SettingsSaver(std::function<void()> save) : m_save(std::move(save)) {}

SettingsSaver::~SettingsSaver() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void SettingsSaver::Request() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_requested = true;
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { Run(); });
        return;
    }
    m_wake.notify_one();
}

void SettingsSaver::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_requested || m_stop; });
        // The request is looked at before the stop, so one made just before destruction is still
        // saved.
        if (!m_requested) return;
        m_requested = false;
        lock.unlock();
        m_save();
        lock.lock();
    }
}
