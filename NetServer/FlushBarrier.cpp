#include "NetServer/FlushBarrier.h"

#include <algorithm>

#include "NetServer/ClientService.h"

FlushBarrier::Record& FlushBarrier::RecordOf(const std::shared_ptr<ClientService>& connection) {
    const auto found = m_records.find(connection.get());
    if (found != m_records.end()) {
        // A record left by a closed connection whose address is used again starts afresh.
        if (found->second.connection.expired()) found->second = Record{connection};
        return found->second;
    }
    if (m_records.size() >= m_pruneAt) {
        for (auto it = m_records.begin(); it != m_records.end();)
            it = it->second.connection.expired() ? m_records.erase(it) : std::next(it);
        m_pruneAt = std::max(kFirstPrune, 2 * m_records.size());
    }
    return m_records.emplace(connection.get(), Record{connection}).first->second;
}

namespace {

// The connection as its owners hold it (null when none does any more).
std::shared_ptr<ClientService> Held(ClientService* connection) {
    return connection ? connection->weak_from_this().lock() : nullptr;
}

}  // namespace

void FlushBarrier::Staged(ClientService* connection, GroupCommit::Ticket ticket) {
    const std::shared_ptr<ClientService> alive = Held(connection);
    if (!alive || ticket == 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    Record& record = RecordOf(alive);
    record.lastStaged = std::max(record.lastStaged, ticket);
}

void FlushBarrier::MarkFailed(const std::shared_ptr<ClientService>& connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> guard(m_lock);
    RecordOf(connection).failed = true;
}

std::function<void(bool)> FlushBarrier::StagedWriteOutcome(ClientService* connection) {
    std::weak_ptr<ClientService> owner;
    if (connection) owner = connection->weak_from_this();
    return [this, owner](bool stored) {
        if (stored) return;
        // A connection that is gone asks no flush any more.
        if (const std::shared_ptr<ClientService> alive = owner.lock()) MarkFailed(alive);
    };
}

void FlushBarrier::WriteFailed(ClientService* connection) {
    MarkFailed(Held(connection));
}

bool FlushBarrier::Flush(ClientService* connection) {
    const std::shared_ptr<ClientService> alive = Held(connection);
    GroupCommit::Ticket ticket = 0;
    if (alive) {
        std::lock_guard<std::mutex> guard(m_lock);
        ticket = RecordOf(alive).lastStaged;
    }
    // The outcomes of the writes up to the ticket are recorded before the wait returns.
    GroupCommit::Instance().Wait(ticket);
    bool ok = true;
    if (alive) {
        std::lock_guard<std::mutex> guard(m_lock);
        Record& record = RecordOf(alive);
        ok = !record.failed;
        record.failed = false;
    }
    if (m_saveQueues && !m_saveQueues()) ok = false;
    return ok;
}
