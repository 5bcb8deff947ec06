// IncomingBudget: the memory a process holds for what its links have received but not yet
// handled (payloads being assembled or waiting for their handler, pieces of a streamed payload
// waiting to be written), counted against a limit for the process and one for each link.
//
// Memory is claimed as it is really taken, never for what a header announces: a payload's
// buffer claims each growth before it grows, a streamed payload each step of its pieces. A
// link whose claim is refused stops reading, so a flood of input waits in that peer's socket
// instead of in memory, and only that link waits.
//
// Shares: every account has a floor (the first bytes it holds) that counts against its own
// limit only, never against the process's: a link with nothing big in flight (a connect, a
// command, a small packet) always finds room, whatever other links hold. What an account holds
// above its floor comes from the process's shared limit. So no single link (its own limit) and
// no crowd of small ones (floors never touch the shared part) can keep the others waiting; the
// process holds at most the shared limit plus one floor per link.
//
// A claim gives its bytes back when its last copy goes, on whatever thread finished with them.
// A refused claim leaves the budget awaited: the next give-back (or Nudge) calls the waker
// (set by the owner), which lets the waiting links try again. A claim may take or grow past a
// limit once nothing else is held against that limit, so nothing the protocol allows waits
// forever.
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
    class Share;
    // Bytes held until the last copy is destroyed (any thread); a claim may grow (TryGrow).
    using Claim = std::shared_ptr<Share>;
    // One link's share: what it holds, its limit and the floor within it that never counts
    // against the process (guarded by the budget's mutex).
    struct Account {
        std::size_t held = 0;
        std::size_t limit = 0;
        std::size_t floor = 0;
    };
    using AccountPtr = std::shared_ptr<Account>;

    // Own it through a shared pointer: claims keep it alive.
    static std::shared_ptr<IncomingBudget> Create(std::size_t limit);
    IncomingBudget(const IncomingBudget&) = delete;
    IncomingBudget& operator=(const IncomingBudget&) = delete;

    AccountPtr NewAccount(std::size_t limit, std::size_t floor = 0) const;
    // Bytes for the account when they fit (see above); null when they do not (the budget is
    // then awaited). A claim of 0 bytes is always granted, to grow later.
    Claim TryTake(const AccountPtr& account, std::size_t bytes);
    // More bytes for the claim's account when they fit, or when the claim is all that is held
    // against a limit (its account's, or the shared one); false otherwise (the budget is then
    // awaited). Only one thread grows a claim at a time.
    bool TryGrow(const Claim& claim, std::size_t bytes);
    // Calls the waker if the budget is awaited: something a waiting link can use came free
    // without bytes coming back (a written piece returned to its stream's pool).
    void Nudge();

    // Everything held (floors and shared part).
    std::size_t Held() const;
    // The most held at once so far.
    std::size_t Peak() const;
    // What the accounts hold above their floors (against Limit()).
    std::size_t SharedHeld() const;
    std::size_t Limit() const;
    void SetLimit(std::size_t limit);
    // Called after bytes came back while the budget was awaited; null for none.
    void SetWaker(std::function<void()> waker);

private:
    explicit IncomingBudget(std::size_t limit) : m_limit(limit) {}
    // Mutex held: adds bytes to the account when they fit beside what it and the others
    // already hold, not counting the growing claim's own bytes (ownBytes); false when not.
    bool AddLocked(Account* account, std::size_t bytes, std::size_t ownBytes);
    void Give(Account* account, std::size_t bytes);
    void WakeLocked();

    mutable std::mutex m_mutex;
    std::size_t m_held = 0;
    std::size_t m_shared = 0;
    std::size_t m_peak = 0;
    std::size_t m_limit;
    bool m_awaited = false;
    std::function<void()> m_waker;
};
