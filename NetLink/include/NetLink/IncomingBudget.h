// IncomingBudget: the memory a process holds for what its links have received but not yet
// handled (payloads being assembled or waiting for their handler, pieces of a streamed payload
// waiting to be written), counted against a limit for the process and one for each link.
//
// Memory is claimed as it is really taken, never for what a header announces: a payload
// claims each piece it is gathered in before the piece is made (a streamed payload likewise
// for the pieces of each batch it writes). A
// link whose claim is refused stops reading, so a flood of input waits in that peer's socket
// instead of in memory, and only that link waits.
//
// Shares: every account has a floor (the first bytes it holds) that counts against its own
// limit only, never against the process's: a link with nothing big in flight (a connect, a
// command, a small packet) always finds room, whatever other links hold. What an account holds
// above its floor comes from the process's shared room. So no single link (its own limit) and
// no crowd of small ones (floors never touch the shared part) can keep the others waiting; the
// process holds at most the shared limit plus one floor per link.
//
// Waiting, in order: a link that cannot go on says how much more it needs (Await) and joins
// the queue for the shared room (or, past its own limit or when its floor will have room once
// bytes it holds come back, waits for its own bytes outside that queue). Bytes that come back let
// in waiters strictly in the order they came, each only once its whole need fits, and that need is
// set aside for it (reserved) at once, so nobody who arrives later takes it first; a growth of
// anyone else's that needs shared room is refused while somebody waits for it (a wait for its own
// bytes takes nobody's room). A give-back that lets nobody in wakes nobody: a waiting link costs
// nothing until its turn. When everybody who holds shared room waits for more (so no bytes will
// come back), the oldest of them goes on past the limit, one at a time, so that payloads in
// progress finish instead of waiting for each other for ever. The owner collects the links let in
// (TakeReady) and, after each one's turn, hands back what it did not use of its reservation
// (ReleaseReserve). Whether anybody else waits for the shared room just now (OthersWaitForRoom) is
// what a link's holding of it costs: room nobody waits for may be held by a slow peer.
//
// A claim gives its bytes back when its last copy goes, on whatever thread finished with them.
// A claim may take or grow past a limit once nothing else is held against that limit, so
// nothing the protocol allows waits forever.
//
// Thread-safe: one mutex guards every count and the queue; the waker is called under it and
// must only post a wake-up (it may not take a claim).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class IncomingBudget : public std::enable_shared_from_this<IncomingBudget> {
public:
    class Share;
    // Bytes held until the last copy is destroyed (any thread); a claim may grow (TryGrow).
    using Claim = std::shared_ptr<Share>;
    // One link's share: what it holds, its limit and the floor within it that never counts
    // against the process, and its place in the wait (all guarded by the budget's mutex).
    struct Account {
        std::size_t held = 0;
        std::size_t limit = 0;
        std::size_t floor = 0;
        std::size_t reserved = 0;    // shared room set aside for it when it was let in
        std::size_t need = 0;        // while waiting: the shared room it waits for
        std::uint64_t ticket = 0;    // its current place in the queue (older entries are stale)
        bool queued = false;         // waits for shared room
        bool awaitsOwn = false;      // waits for its own bytes to come back
        std::weak_ptr<void> waiter;  // what TakeReady hands back
    };
    using AccountPtr = std::shared_ptr<Account>;

    // Own it through a shared pointer: claims keep it alive.
    static std::shared_ptr<IncomingBudget> Create(std::size_t limit);
    IncomingBudget(const IncomingBudget&) = delete;
    IncomingBudget& operator=(const IncomingBudget&) = delete;

    AccountPtr NewAccount(std::size_t limit, std::size_t floor = 0) const;
    // A new floor for the account (at most its limit); what it holds above the floor from now
    // on counts against the shared room.
    void SetFloor(const AccountPtr& account, std::size_t floor);
    // Bytes for the account when they fit (see above); null when they do not. A claim of 0
    // bytes is always granted, to grow later.
    Claim TryTake(const AccountPtr& account, std::size_t bytes);
    // More bytes for the claim's account when they fit, or when the claim is all that is held
    // against a limit (its account's, or the shared one); false otherwise. Only one thread grows
    // a claim at a time.
    bool TryGrow(const Claim& claim, std::size_t bytes);
    // As much of bytes as fits now (its floor, its reservation, free shared room nobody waits
    // for); returns how many the claim grew by.
    std::size_t GrowUpTo(const Claim& claim, std::size_t bytes);

    // The account cannot go on without growing by bytes: it waits, in order, until they fit
    // (then waiter is handed out by TakeReady and the shared part is reserved for it). When
    // they fit at once it is let in at once. One wait per account at a time.
    void Await(const AccountPtr& account, std::size_t bytes, std::weak_ptr<void> waiter);
    // The account goes on within its floor once bytes of its own come back (bytes it holds
    // that will come back without its link reading more, such as data on its way to a file):
    // it waits for its next give-back outside the queue for the shared room, and is let in at
    // once when its floor has room already or when ownComing (asked under the budget's lock)
    // says none of its bytes are still on their way: those that were came back before this
    // wait began. Whoever gives them back must have made ownComing false before it does.
    void AwaitOwn(const AccountPtr& account, std::weak_ptr<void> waiter,
                  const std::function<bool()>& ownComing);
    // The waiters let in since the last call, in the order they were let in.
    std::vector<std::weak_ptr<void>> TakeReady();
    // After a let-in waiter's turn: the part of its reservation it did not use goes back (one
    // that waits again adds it to what it waits for).
    void ReleaseReserve(const AccountPtr& account);
    // The account's link is gone: it leaves the wait and its reservation goes back.
    void Leave(const AccountPtr& account);

    // Everything held (floors and shared part).
    std::size_t Held() const;
    // The most held at once so far.
    std::size_t Peak() const;
    // What the accounts hold above their floors and what is reserved for them (against
    // Limit()).
    std::size_t SharedHeld() const;
    // Accounts waiting (for shared room or their own bytes), not yet let in.
    std::size_t Waiting() const;
    // Another account than this one waits for shared room.
    bool OthersWaitForRoom(const AccountPtr& account) const;
    // The account holds shared room.
    bool HoldsShared(const AccountPtr& account) const;
    std::size_t Limit() const;
    void SetLimit(std::size_t limit);
    // Called when waiters were let in; null for none.
    void SetWaker(std::function<void()> waker);

private:
    explicit IncomingBudget(std::size_t limit) : m_limit(limit) {}
    // Mutex held: adds bytes to the account when they fit beside what it and the others
    // already hold, not counting the growing claim's own bytes (ownBytes); false when not.
    bool AddLocked(Account* account, std::size_t bytes, std::size_t ownBytes);
    void Give(Account* account, std::size_t bytes);
    // Mutex held: lets in the waiters at the front of the queue whose need fits now.
    void LetInLocked();
    // Mutex held: ends the account's wait (false when it did not wait).
    bool EndWaitLocked(Account* account);
    // Mutex held: ends the account's wait and hands it out.
    void ReadyLocked(Account* account);
    // Mutex held: what is set aside for the account goes back to the room.
    void DropReserveLocked(Account* account);
    // Mutex held: sets the account's need aside for it and lets it in.
    void ReserveLocked(Account* account);
    // Mutex held: lets one waiter that holds shared room in past the limit when all who hold
    // shared room wait and nothing set aside is left to use (see LetInLocked).
    void BreakDeadlockLocked();
    // Mutex held: keeps the count of accounts that hold shared room after account->held
    // changed from before.
    void CountHolderLocked(Account* account, std::size_t before);

    mutable std::mutex m_mutex;
    std::size_t m_held = 0;
    std::size_t m_shared = 0;  // above the floors, reservations included
    std::size_t m_peak = 0;
    std::size_t m_limit;
    std::size_t m_waiting = 0;
    std::size_t m_queued = 0;          // of them, those waiting for shared room
    std::size_t m_reserved = 0;        // set aside for waiters let in, not used yet
    std::size_t m_holders = 0;         // accounts that hold shared room
    std::size_t m_waitingHolders = 0;  // of them, those waiting for shared room
    std::uint64_t m_nextTicket = 0;
    struct Place {
        AccountPtr account;
        std::uint64_t ticket;
    };
    std::deque<Place> m_queue;  // waiting for shared room, oldest first
    std::vector<std::weak_ptr<void>> m_ready;
    std::function<void()> m_waker;
};
