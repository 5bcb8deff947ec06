/*
 * Plays agents that finish a task as soon as it is assigned, so a benchmark measures the server
 * and not the work. Loop reads each ready connection into that connection's own framer, Handle
 * answers the packets that come out, and Stamp notes when they arrived. The constructor starts the
 * thread and the destructor joins it.
 */
#include "InstantAgents.h"

#include <poll.h>
#include <sys/socket.h>

#include "FarmTestSupport/TestPeer.h"

// m_framers is sized from m_peers, not from the moved-from parameter, so m_peers must stay
// declared before it.
InstantAgents::InstantAgents(std::vector<std::unique_ptr<farmtest::TestPeer>> peers,
                             const std::unordered_map<fhnr::Uuid, std::size_t>* indexOf,
                             std::vector<Clock::time_point>* dispatched,
                             std::vector<Clock::time_point>* done, int resultBytes)
    : m_peers(std::move(peers)),
      m_framers(m_peers.size()),
      m_indexOf(indexOf),
      m_dispatched(dispatched),
      m_done(done),
      m_result(resultBytes, 'r') {
    m_thread = std::thread([this] { Loop(); });
}

InstantAgents::~InstantAgents() {
    m_stop.store(true);
    // An idle Loop notices the flag within about 20 ms, its poll timeout.
    m_thread.join();
}

void InstantAgents::Loop() {
    std::vector<pollfd> fds;
    for (const auto& peer : m_peers) fds.push_back({peer->Descriptor(), POLLIN, 0});
    std::vector<char> buffer(1 << 16);
    std::vector<fhnr::Packet> packets;
    while (!m_stop.load()) {
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                // poll skips negative descriptors; keeping the entry leaves index i matched to
                // m_peers and m_framers.
                if (n == 0) fds[i].fd = -1;  // the server closed it
                continue;
            }
            // Taken before framing and replying, so the cost of earlier answers in this batch is
            // not added to later packets.
            const Clock::time_point now = Clock::now();
            packets.clear();
            m_framers[i].Feed(buffer.data(), static_cast<std::size_t>(n), &packets);
            for (const fhnr::Packet& p : packets) Handle(i, p, now);
        }
    }
}

void InstantAgents::Stamp(std::vector<Clock::time_point>* moments, const fhnr::Uuid& task,
                          Clock::time_point now) {
    if (!moments || !m_indexOf) return;
    auto it = m_indexOf->find(task);
    if (it != m_indexOf->end()) (*moments)[it->second] = now;
}

void InstantAgents::Handle(std::size_t agent, const fhnr::Packet& p, Clock::time_point now) {
    if (p.header.messageID == fhnr::AGENT_CMD_EXECUTETASK) {
        Stamp(m_dispatched, p.header.taskID, now);
        m_peers[agent]->Send(fhnr::AGENT_STATUS_TASKSTARTED, p.header.sessionID, p.header.taskID,
                             1);
        if (!m_result.isEmpty())
            m_peers[agent]->Send(fhnr::AGENT_STATUS_TASKRESULT, p.header.sessionID, p.header.taskID,
                                 0, m_result);
        m_peers[agent]->Send(fhnr::AGENT_STATUS_TASKCOMPLETED, p.header.sessionID, p.header.taskID);
    } else if (p.header.messageID == fhnr::AGENT_CMD_TASKCOMPLETEDACK) {
        Stamp(m_done, p.header.taskID, now);
        // Counted after the stamp, so a thread that sees the new count through Completed can also
        // read that moment.
        m_completed.fetch_add(1);
    }
}
