// SingleInstanceGuard: only one server (desktop program or service) of a user runs on a
// machine.
//
// Constructing the guard claims the server's name among this user's processes (a lock in a
// folder only this user may enter, see SingleInstanceLock); the claim lasts as long as the
// guard and ends with the process however it ends. A second process of the same user finds
// the name taken and IsAnotherInstanceRunning() says so. Other users cannot hold the name, so
// they can neither stop this user's server from starting nor pass for it; their own servers
// are theirs (a second server on the same port still fails to listen). A claim that fails for
// another reason is reported as a Qt warning and does not stop the start. The guard never
// waits. Each server program keeps one guard for its whole life. Not thread-safe; construct
// it on one thread.
#pragma once

#include <memory>

class SingleInstanceLock;

class SingleInstanceGuard {
public:
    // The name the servers share (a parallel test run overrides it with $JOBHUB_GUARD_NAME).
    static const char kGuardName[];  // "Global\{559441A8-3402-43ee-8531-0137532772C3}"
    // The error code of a name another server holds (that of the platform the server comes
    // from).
    static constexpr unsigned kErrorAlreadyExists = 183;

    SingleInstanceGuard();
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when another server of this user holds the name.
    bool IsAnotherInstanceRunning() const;

    // The error code read right after the claim: 0, kErrorAlreadyExists, or the system error
    // number of another failure.
    unsigned Error() const { return m_error; }

private:
    unsigned m_error = 0;
    std::unique_ptr<SingleInstanceLock> m_mutex;  // null when the claim failed
};
