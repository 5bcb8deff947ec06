#include "NetLink/IncomingBudget.h"

#include <algorithm>

namespace {

// The part of an account's holding above its floor.
std::size_t AboveFloor(std::size_t held, std::size_t floor) {
    return held > floor ? held - floor : 0;
}

}  // namespace

// What a claim points to: gives its bytes back when the last copy of the claim goes.
class IncomingBudget::Share {
public:
    Share(std::shared_ptr<IncomingBudget> budget, AccountPtr account, std::size_t bytes)
        : m_budget(std::move(budget)), m_account(std::move(account)), m_bytes(bytes) {}
    ~Share() {
        if (m_bytes > 0) m_budget->Give(m_account.get(), m_bytes);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

private:
    friend class IncomingBudget;
    const std::shared_ptr<IncomingBudget> m_budget;
    const AccountPtr m_account;
    std::size_t m_bytes;  // guarded by the budget's mutex while the claim may grow
};

std::shared_ptr<IncomingBudget> IncomingBudget::Create(std::size_t limit) {
    return std::shared_ptr<IncomingBudget>(new IncomingBudget(limit));
}

IncomingBudget::AccountPtr IncomingBudget::NewAccount(std::size_t limit, std::size_t floor) const {
    auto account = std::make_shared<Account>();
    account->limit = limit;
    account->floor = std::min(floor, limit);
    return account;
}

bool IncomingBudget::AddLocked(Account* account, std::size_t bytes, std::size_t ownBytes) {
    const std::size_t ownShared = AboveFloor(account->held, account->floor) -
                                  AboveFloor(account->held - ownBytes, account->floor);
    const std::size_t shared = AboveFloor(account->held + bytes, account->floor) -
                               AboveFloor(account->held, account->floor);
    // Alone against a limit: nothing but the claim itself is held against it.
    const bool fitsAccount = account->held == ownBytes || account->held + bytes <= account->limit;
    const bool fitsShared = shared == 0 || m_shared == ownShared || m_shared + shared <= m_limit;
    if (bytes > 0 && !(fitsAccount && fitsShared)) {
        m_awaited = true;
        return false;
    }
    account->held += bytes;
    m_shared += shared;
    m_held += bytes;
    m_peak = std::max(m_peak, m_held);
    return true;
}

IncomingBudget::Claim IncomingBudget::TryTake(const AccountPtr& account, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!AddLocked(account.get(), bytes, 0)) return nullptr;
    }
    return std::make_shared<Share>(shared_from_this(), account, bytes);
}

bool IncomingBudget::TryGrow(const Claim& claim, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!AddLocked(claim->m_account.get(), bytes, claim->m_bytes)) return false;
    claim->m_bytes += bytes;
    return true;
}

void IncomingBudget::Give(Account* account, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_shared -= AboveFloor(account->held, account->floor) -
                AboveFloor(account->held - bytes, account->floor);
    account->held -= bytes;
    m_held -= bytes;
    WakeLocked();
}

void IncomingBudget::Nudge() {
    std::lock_guard<std::mutex> guard(m_mutex);
    WakeLocked();
}

void IncomingBudget::WakeLocked() {
    if (!m_awaited) return;
    m_awaited = false;
    if (m_waker) m_waker();
}

std::size_t IncomingBudget::Held() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_held;
}

std::size_t IncomingBudget::Peak() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_peak;
}

std::size_t IncomingBudget::SharedHeld() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_shared;
}

std::size_t IncomingBudget::Limit() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_limit;
}

void IncomingBudget::SetLimit(std::size_t limit) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_limit = limit;
}

void IncomingBudget::SetWaker(std::function<void()> waker) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_waker = std::move(waker);
}
