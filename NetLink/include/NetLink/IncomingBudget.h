// IncomingBudget: the memory a process holds for what its links have received but not yet
// handled (payloads waiting for their handler, pieces of a streamed payload waiting to be
// written), counted against a limit for the process and one for each link.
//
// A link takes a claim for bytes before it reads them and stops reading while a claim is
// refused, so a flood of input waits in the peers' sockets instead of in memory. A claim gives
// its bytes back when its last copy goes, on whatever thread finished with them. A refused
// claim leaves the budget awaited: the next give-back calls the waker (set by the owner),
// which lets the waiting links try again. A claim larger than a limit is granted once nothing
// is held against that limit, so no payload the protocol allows waits forever.
//
// Thread-safe: one mutex guards every count; the waker is called under it and must only post
// a wake-up (it may not take a claim).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

class IncomingBudget : public std::enable_shared_from_this<IncomingBudget> {
public:
    // Bytes held until the last copy is destroyed (any thread).
    using Claim = std::shared_ptr<void>;
    // One link's share: what it holds against its own limit (guarded by the budget's mutex).
    struct Account {
        std::size_t held = 0;
        std::size_t limit = 0;
    };
    using AccountPtr = std::shared_ptr<Account>;

    // Own it through a shared pointer: claims keep it alive.
    static std::shared_ptr<IncomingBudget> Create(std::size_t limit);
    IncomingBudget(const IncomingBudget&) = delete;
    IncomingBudget& operator=(const IncomingBudget&) = delete;

    AccountPtr NewAccount(std::size_t limit) const;
    // Bytes for the account when they fit its limit and the process's; null when they do not
    // (the budget is then awaited).
    Claim TryTake(const AccountPtr& account, std::size_t bytes);

    std::size_t Held() const;
    // The most it held at once so far.
    std::size_t Peak() const;
    std::size_t Limit() const;
    void SetLimit(std::size_t limit);
    // Called after bytes came back while the budget was awaited; null for none.
    void SetWaker(std::function<void()> waker);

private:
    class Share;
    explicit IncomingBudget(std::size_t limit) : m_limit(limit) {}
    void Give(Account* account, std::size_t bytes);

    mutable std::mutex m_mutex;
    std::size_t m_held = 0;
    std::size_t m_peak = 0;
    std::size_t m_limit;
    bool m_awaited = false;
    std::function<void()> m_waker;
};
