// SingleInstanceGuard: only one server (desktop program or service) runs on a machine.
//
// Constructing the guard claims the machine-wide name of the server; the claim lasts as long
// as the guard and ends with the process however it ends. A second process's guard finds the
// name taken and IsAnotherInstanceRunning() says so. The guard never waits. Each server
// program keeps one guard for its whole life. Not thread-safe; construct it on one thread.
#pragma once

#include <memory>

class SingleInstanceSocket;

class SingleInstanceGuard {
public:
    // The name the servers share (a parallel test run overrides it with $JOBHUB_GUARD_NAME).
    static const char kGuardName[];  // "Global\{559441A8-3402-43ee-8531-0137532772C3}"
    // Error codes as the guard reports them (those of the platform the server comes from).
    static constexpr unsigned kErrorAlreadyExists = 183;
    static constexpr unsigned kErrorAccessDenied = 5;

    SingleInstanceGuard();
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when another server holds the name (or the name could not be claimed for lack of
    // rights), false when this process holds it.
    bool IsAnotherInstanceRunning() const;

    // The error code read right after the claim: 0, kErrorAlreadyExists, kErrorAccessDenied,
    // or the system error number of another failure.
    unsigned Error() const { return m_error; }

private:
    unsigned m_error = 0;
    std::unique_ptr<SingleInstanceSocket> m_mutex;  // null when the claim failed
};
