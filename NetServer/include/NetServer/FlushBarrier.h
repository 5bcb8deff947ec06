// FlushBarrier: what a connection's "ConnectionFlush" waits for and answers.
//
// Task data is only staged (SessionsManager::StageTaskData). The barrier keeps, per
// connection, the ticket of the last write it staged and whether one of its writes (staged,
// or done at once such as session data and resources) failed since its last flush. Flush
// waits for that ticket only, so a connection never waits for another one's writes (a big
// resource being stored elsewhere), then for the queue documents (which cover every task it
// queued), and answers false when any of it failed. A closed connection's record expires
// with it, so a new connection never inherits one.
//
// Ownership: built and owned by NetServerImpl, which gives it the queue documents' flush;
// reached by the connections through NetServerImpl::Flushes.
//
// Threads: Staged, WriteFailed and Flush on a connection's store lane; StagedWriteOutcome's
// callbacks on the commit threads. m_lock is a leaf lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "NetUtils/GroupCommit.h"

class ClientService;

class FlushBarrier {
public:
    // saveQueues: saves the queue documents now; false when that failed.
    explicit FlushBarrier(std::function<bool()> saveQueues) : m_saveQueues(std::move(saveQueues)) {}
    FlushBarrier(const FlushBarrier&) = delete;
    FlushBarrier& operator=(const FlushBarrier&) = delete;

    // The connection staged a write with this ticket (0: nothing was staged).
    void Staged(ClientService* connection, GroupCommit::Ticket ticket);
    // The outcome callback of one staged write of the connection (null: nobody to tell): a
    // failure is remembered for the connection's next Flush.
    std::function<void(bool stored)> StagedWriteOutcome(ClientService* connection);
    // A write the connection asked for, done at once, failed.
    void WriteFailed(ClientService* connection);
    // Blocks until everything the connection staged so far is committed and the queue
    // documents are saved; false when that save, or a write of this connection since its last
    // flush, failed.
    bool Flush(ClientService* connection);

private:
    struct Record {
        std::weak_ptr<ClientService> connection;
        GroupCommit::Ticket lastStaged = 0;
        bool failed = false;
    };
    // m_lock held: the live connection's record, made when it has none.
    Record& RecordOf(const std::shared_ptr<ClientService>& connection);
    void MarkFailed(const std::shared_ptr<ClientService>& connection);

    // Records of closed connections are dropped whenever the table has doubled.
    static constexpr std::size_t kFirstPrune = 64;

    std::function<bool()> m_saveQueues;
    std::mutex m_lock;  // leaf lock; guards the two members below
    std::unordered_map<const ClientService*, Record> m_records;
    std::size_t m_pruneAt = kFirstPrune;
};
