// InstantAgents: test agents for the benchmarks that answer every execute request at once.
//
// One thread serves all the agents' connections: each AGENT_CMD_EXECUTETASK is answered with
// "started", an optional result of resultBytes and "completed"; every acknowledged completion
// (AGENT_CMD_TASKCOMPLETEDACK) is counted. With indexOf, the moments a task was dispatched to
// an agent and acknowledged are written at its index into dispatched and done (each may be
// null). The vectors and the map must outlive the agents; the agents' thread ends with them.
#pragma once

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fhnr/PacketFramer.h"
#include "fhnr/Uuid.h"

namespace farmtest {
class TestPeer;
}

class InstantAgents {
public:
    using Clock = std::chrono::steady_clock;

    explicit InstantAgents(std::vector<std::unique_ptr<farmtest::TestPeer>> peers,
                           const std::unordered_map<fhnr::Uuid, std::size_t>* indexOf = nullptr,
                           std::vector<Clock::time_point>* dispatched = nullptr,
                           std::vector<Clock::time_point>* done = nullptr, int resultBytes = 0);
    ~InstantAgents();
    InstantAgents(const InstantAgents&) = delete;
    InstantAgents& operator=(const InstantAgents&) = delete;

    int Completed() const { return m_completed.load(); }

private:
    void Loop();
    void Handle(std::size_t agent, const fhnr::Packet& p, Clock::time_point now);
    // The moment at the task's index in the vector (when both are known).
    void Stamp(std::vector<Clock::time_point>* moments, const fhnr::Uuid& task,
               Clock::time_point now);

    std::vector<std::unique_ptr<farmtest::TestPeer>> m_peers;
    std::vector<fhnr::PacketFramer> m_framers;
    const std::unordered_map<fhnr::Uuid, std::size_t>* m_indexOf;
    std::vector<Clock::time_point>* m_dispatched;
    std::vector<Clock::time_point>* m_done;
    const QByteArray m_result;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_completed{0};
    std::thread m_thread;
};
