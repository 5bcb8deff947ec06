// FlushBarrier: what a connection's "ConnectionFlush" waits for and answers.
//
// Task data is only staged (SessionsManager::StageTaskData); the barrier remembers which
// connections had a staged write fail since their last flush, and Flush returns once
// everything staged so far is committed and the queue documents are saved, false when any of
// it, or a staged write of that connection, failed. A closed connection's failure expires with
// it, so a new connection never inherits one.
//
// Ownership: built and owned by NetServerImpl, which gives it the queue documents' flush;
// reached by the connections through NetServerImpl::Flushes.
//
// Threads: StagedWriteOutcome's callbacks run on the commit threads, Flush on a store lane.
// m_failuresLock is a leaf lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ClientService;

class FlushBarrier {
public:
    // saveQueues: saves the queue documents now; false when that failed.
    explicit FlushBarrier(std::function<bool()> saveQueues) : m_saveQueues(std::move(saveQueues)) {}
    FlushBarrier(const FlushBarrier&) = delete;
    FlushBarrier& operator=(const FlushBarrier&) = delete;

    // The outcome callback of one staged write of the connection (null: nobody to tell): a
    // failure is remembered for the connection's next Flush.
    std::function<void(bool stored)> StagedWriteOutcome(ClientService* connection);
    // Blocks until everything staged so far is committed and the queue documents are saved;
    // false when any of it, or a staged write of this connection since its last flush, failed.
    bool Flush(ClientService* connection);

private:
    std::function<bool()> m_saveQueues;
    std::mutex m_failuresLock;  // leaf lock
    // Connections with a failed staged write since their last flush.
    std::vector<std::weak_ptr<ClientService>> m_failures;
};
