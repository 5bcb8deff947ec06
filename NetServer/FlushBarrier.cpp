#include "NetServer/FlushBarrier.h"

#include <algorithm>

#include "NetServer/ClientService.h"
#include "NetUtils/GroupCommit.h"

std::function<void(bool)> FlushBarrier::StagedWriteOutcome(ClientService* connection) {
    std::weak_ptr<ClientService> owner;
    if (connection) owner = connection->weak_from_this();
    return [this, owner](bool stored) {
        if (stored || owner.expired()) return;
        std::lock_guard<std::mutex> guard(m_failuresLock);
        m_failures.push_back(owner);
    };
}

bool FlushBarrier::Flush(ClientService* connection) {
    GroupCommit& commit = GroupCommit::Instance();
    commit.Wait(commit.LastStaged());
    bool ok = true;
    {
        std::lock_guard<std::mutex> guard(m_failuresLock);
        const auto gone = std::remove_if(m_failures.begin(), m_failures.end(), [&](const auto& f) {
            const std::shared_ptr<ClientService> failed = f.lock();
            if (failed && failed.get() != connection) return false;
            if (failed) ok = false;
            return true;
        });
        m_failures.erase(gone, m_failures.end());
    }
    if (m_saveQueues && !m_saveQueues()) ok = false;
    return ok;
}
