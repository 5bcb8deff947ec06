#include "NetLink/IncomingBudget.h"

#include <algorithm>
#include <utility>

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

void IncomingBudget::SetFloor(const AccountPtr& account, std::size_t floor) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Account* a = account.get();
    const std::size_t sharedBefore = AboveFloor(a->held, a->floor);
    const bool wasHolder = a->held > a->floor;
    a->floor = std::min(floor, a->limit);
    m_shared = m_shared - sharedBefore + AboveFloor(a->held, a->floor);
    const bool isHolder = a->held > a->floor;
    if (wasHolder != isHolder) {
        m_holders += isHolder ? 1 : -1;
        if (a->queued) m_waitingHolders += isHolder ? 1 : -1;
    }
    LetInLocked();
}

bool IncomingBudget::AddLocked(Account* account, std::size_t bytes, std::size_t ownBytes) {
    if (bytes == 0) return true;
    const std::size_t ownShared = AboveFloor(account->held, account->floor) -
                                  AboveFloor(account->held - ownBytes, account->floor);
    const std::size_t shared = AboveFloor(account->held + bytes, account->floor) -
                               AboveFloor(account->held, account->floor);
    const std::size_t fromReserve = std::min(shared, account->reserved);
    const std::size_t rest = shared - fromReserve;
    // Alone against a limit: nothing but the claim itself is held against it.
    const bool fitsAccount = account->held == ownBytes || account->held + bytes <= account->limit;
    const bool aloneShared = m_shared - account->reserved == ownShared;
    // Room that others wait for is theirs first.
    const bool fitsShared = rest == 0 || aloneShared ||
                            ((m_queued == 0 || account->queued) && m_shared + rest <= m_limit);
    if (!(fitsAccount && fitsShared)) return false;
    const std::size_t before = account->held;
    account->held += bytes;
    CountHolderLocked(account, before);
    account->reserved -= fromReserve;
    m_reserved -= fromReserve;
    m_shared += rest;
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

std::size_t IncomingBudget::GrowUpTo(const Claim& claim, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Account* a = claim->m_account.get();
    const bool aloneAccount = a->held == claim->m_bytes;
    std::size_t n = aloneAccount ? bytes : std::min(bytes, a->limit - std::min(a->limit, a->held));
    const std::size_t floorRoom = a->floor - std::min(a->floor, a->held);
    if (n > floorRoom) {
        const std::size_t ownShared =
            AboveFloor(a->held, a->floor) - AboveFloor(a->held - claim->m_bytes, a->floor);
        const bool aloneShared = m_shared - a->reserved == ownShared;
        const bool mayTakeFree = aloneShared || m_queued == 0 || a->queued;
        const std::size_t free = !mayTakeFree  ? 0
                                 : aloneShared ? n
                                               : m_limit - std::min(m_limit, m_shared);
        n = floorRoom + std::min(n - floorRoom, a->reserved + free);
    }
    if (n == 0 || !AddLocked(a, n, claim->m_bytes)) return 0;
    claim->m_bytes += n;
    return n;
}

void IncomingBudget::Give(Account* account, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_shared -= AboveFloor(account->held, account->floor) -
                AboveFloor(account->held - bytes, account->floor);
    const std::size_t before = account->held;
    account->held -= bytes;
    CountHolderLocked(account, before);
    m_held -= bytes;
    // Its own bytes came back: a wait past its own limit ends.
    if (account->awaitsOwn) ReadyLocked(account);
    LetInLocked();
}

void IncomingBudget::Await(const AccountPtr& account, std::size_t bytes,
                           std::weak_ptr<void> waiter) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Account* a = account.get();
    if (a->queued || a->awaitsOwn) return;
    a->waiter = std::move(waiter);
    ++m_waiting;
    if (a->held > 0 && a->held + bytes > a->limit) {
        // Only its own give-backs can help it.
        a->awaitsOwn = true;
        return;
    }
    const std::size_t shared =
        AboveFloor(a->held + bytes, a->floor) - AboveFloor(a->held, a->floor);
    a->need = shared > a->reserved ? shared - a->reserved : 0;
    a->queued = true;
    ++m_queued;
    if (a->held > a->floor) ++m_waitingHolders;
    a->ticket = ++m_nextTicket;
    m_queue.push_back(Place{account, a->ticket});
    LetInLocked();
}

void IncomingBudget::AwaitOwn(const AccountPtr& account, std::weak_ptr<void> waiter,
                              const std::function<bool()>& ownComing) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Account* a = account.get();
    if (a->queued || a->awaitsOwn) return;
    a->waiter = std::move(waiter);
    ++m_waiting;
    a->awaitsOwn = true;
    // A give-back that came first left room in its floor, or was the last of its own bytes
    // on their way (what it still holds, such as a long text, stays until its payload ends):
    // nothing more will wake it.
    if (a->held >= a->floor && ownComing()) return;
    ReadyLocked(a);
    if (m_waker) m_waker();
}

void IncomingBudget::LetInLocked() {
    while (!m_queue.empty()) {
        Account* front = m_queue.front().account.get();
        if (!front->queued || front->ticket != m_queue.front().ticket) {
            m_queue.pop_front();  // left, or let in some other way
            continue;
        }
        // A need may pass the limit only when nothing else holds shared room.
        if (m_shared + front->need > m_limit && m_shared != 0) break;
        ReserveLocked(front);
        m_queue.pop_front();
    }
    BreakDeadlockLocked();
    if (!m_ready.empty() && m_waker) m_waker();
}

void IncomingBudget::BreakDeadlockLocked() {
    // Every account that holds shared room waits for more, and nothing set aside is still to
    // be used: no bytes will come back, so the order would wait for ever. The oldest waiter
    // that holds room goes on past the limit by its need, one at a time, so that payloads in
    // progress finish and give their room back.
    if (m_holders == 0 || m_waitingHolders != m_holders || m_reserved != 0) return;
    for (const Place& place : m_queue) {
        Account* a = place.account.get();
        if (!a->queued || a->ticket != place.ticket || a->held <= a->floor) continue;
        ReserveLocked(a);
        return;
    }
}

void IncomingBudget::ReserveLocked(Account* account) {
    account->reserved += account->need;
    m_reserved += account->need;
    m_shared += account->need;
    ReadyLocked(account);
}

void IncomingBudget::CountHolderLocked(Account* account, std::size_t before) {
    const bool was = before > account->floor;
    const bool is = account->held > account->floor;
    if (was == is) return;
    m_holders += is ? 1 : -1;
    if (account->queued) m_waitingHolders += is ? 1 : -1;
}

bool IncomingBudget::EndWaitLocked(Account* account) {
    if (!account->queued && !account->awaitsOwn) return false;
    if (account->queued) {
        if (account->held > account->floor) --m_waitingHolders;
        --m_queued;
    }
    account->queued = false;
    account->awaitsOwn = false;
    account->need = 0;
    --m_waiting;
    return true;
}

void IncomingBudget::ReadyLocked(Account* account) {
    if (!EndWaitLocked(account)) return;
    m_ready.push_back(std::move(account->waiter));
    account->waiter.reset();
}

std::vector<std::weak_ptr<void>> IncomingBudget::TakeReady() {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::weak_ptr<void>> ready;
    ready.swap(m_ready);
    return ready;
}

void IncomingBudget::ReleaseReserve(const AccountPtr& account) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (account->reserved == 0) return;
    // Waiting again, it counted on the reservation: now it waits for that part too.
    if (account->queued) account->need += account->reserved;
    DropReserveLocked(account.get());
    LetInLocked();
}

void IncomingBudget::Leave(const AccountPtr& account) {
    std::lock_guard<std::mutex> guard(m_mutex);
    EndWaitLocked(account.get());
    account->waiter.reset();
    DropReserveLocked(account.get());
    LetInLocked();
}

void IncomingBudget::DropReserveLocked(Account* account) {
    m_shared -= account->reserved;
    m_reserved -= account->reserved;
    account->reserved = 0;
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

std::size_t IncomingBudget::Waiting() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiting;
}

bool IncomingBudget::OthersWaitForRoom(const AccountPtr& account) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_queued > (account->queued ? 1 : 0);
}

bool IncomingBudget::HoldsShared(const AccountPtr& account) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return account->held > account->floor;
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
