#include "NetLink/IncomingBudget.h"

#include <algorithm>

namespace {

// Within the limit, or alone against it.
bool Fits(std::size_t held, std::size_t bytes, std::size_t limit) {
    return held == 0 || held + bytes <= limit;
}

}  // namespace

// What a claim points to: gives its bytes back when the last copy of the claim goes.
class IncomingBudget::Share {
public:
    Share(std::shared_ptr<IncomingBudget> budget, AccountPtr account, std::size_t bytes)
        : m_budget(std::move(budget)), m_account(std::move(account)), m_bytes(bytes) {}
    ~Share() { m_budget->Give(m_account.get(), m_bytes); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

private:
    const std::shared_ptr<IncomingBudget> m_budget;
    const AccountPtr m_account;
    const std::size_t m_bytes;
};

std::shared_ptr<IncomingBudget> IncomingBudget::Create(std::size_t limit) {
    return std::shared_ptr<IncomingBudget>(new IncomingBudget(limit));
}

IncomingBudget::AccountPtr IncomingBudget::NewAccount(std::size_t limit) const {
    auto account = std::make_shared<Account>();
    account->limit = limit;
    return account;
}

IncomingBudget::Claim IncomingBudget::TryTake(const AccountPtr& account, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!Fits(m_held, bytes, m_limit) || !Fits(account->held, bytes, account->limit)) {
            m_awaited = true;
            return nullptr;
        }
        m_held += bytes;
        m_peak = std::max(m_peak, m_held);
        account->held += bytes;
    }
    return std::make_shared<Share>(shared_from_this(), account, bytes);
}

void IncomingBudget::Give(Account* account, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_held -= bytes;
    account->held -= bytes;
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
