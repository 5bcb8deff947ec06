// OutputBudget: the server-wide count of output queued on all connections, against a limit.
//
// Each connection has its own cap on unsent output; this budget bounds the sum, so many
// peers that each stay under their cap (sixteen monitors that never read) cannot take the
// server's memory together. Connections add what they queue and subtract what leaves or is
// dropped; when the sum passes the limit, the acceptor closes the slowest readers (the
// connections with the most queued output) on the reactor thread until it is back under.
//
// Threads: Take and Release are called by any thread that sends, under that connection's
// send lock; the counters are atomic, so no lock is shared between connections.
#pragma once

#include <atomic>
#include <cstddef>

class OutputBudget {
public:
    // Adds bytes now queued; true when the sum is over the limit afterwards.
    bool Take(std::size_t bytes) {
        return m_queued.fetch_add(bytes, std::memory_order_relaxed) + bytes > Limit();
    }
    // Subtracts bytes that left the queue (sent or dropped).
    void Release(std::size_t bytes) { m_queued.fetch_sub(bytes, std::memory_order_relaxed); }

    std::size_t Queued() const { return m_queued.load(std::memory_order_relaxed); }
    std::size_t Limit() const { return m_limit.load(std::memory_order_relaxed); }
    bool Exceeded() const { return Queued() > Limit(); }
    void SetLimit(std::size_t limit) { m_limit.store(limit, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> m_queued{0};
    std::atomic<std::size_t> m_limit{std::size_t(512) << 20};
};
