// ConnectProber: a fresh client's connect to the real server (connect, CLIENT_CONNECT and its
// CLIENT_CONNECT_ACCEPTED) every 20 ms on a thread of its own while a bench loads the server,
// each timed from when it was due. One probe at a time: a probe that falls due while another
// waits is skipped, so a long stall is one long figure, not a queue of them. The figures go
// to the phase named when the probe fell due (none while the phase is empty). Phase, Of,
// Settled and WaitSettled may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Crowd;

struct Probes {
    std::vector<double> ms;
    std::vector<std::chrono::steady_clock::time_point> due;  // when each fell due
    int failed = 0;
};

// Prints the probes' count, p50, p99, maximum and failures, and the goal when given.
void Report(const std::string& what, const Probes& probes, const char* goal);
// Prints the slowest probe of each span of the given length (a crowd's rounds, one a span).
void ReportSlowestEach(const std::string& what, const Probes& probes, std::chrono::seconds span,
                       const char* goal);

// A fresh client: connect, CLIENT_CONNECT, and its acceptance within waitMs.
bool ConnectProbe(std::uint16_t port, int waitMs);

class ConnectProber {
public:
    // A probe unanswered this long fails.
    static constexpr int kProbeWaitMs = 30000;

    explicit ConnectProber(std::uint16_t port);
    ~ConnectProber();  // Stop
    ConnectProber(const ConnectProber&) = delete;
    ConnectProber& operator=(const ConnectProber&) = delete;

    void Phase(const std::string& name);
    void Stop();
    Probes Of(const std::string& name);
    // Whether the phase's last count probes were each answered within ms.
    bool Settled(const std::string& name, std::size_t count, double ms);
    // Waits until the crowd's openings are written and then until the phase settled: a crowd
    // is set up once this many probes in a row (kSettledProbes) were answered within
    // kQuickProbeMs each (the server has taken in what they sent), or kSettleAtMostMs went by.
    static constexpr std::size_t kSettledProbes = 5;
    static constexpr double kQuickProbeMs = 20;
    static constexpr int kSettleAtMostMs = 30000;
    void WaitSettled(const Crowd& crowd, const std::string& name);

private:
    void Run(std::uint16_t port);

    std::mutex m_mutex;  // the phases
    std::string m_phase;
    std::map<std::string, Probes> m_phases;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
