/*
 * Measures how long a new client waits to be let in, by running one probe after another on a
 * background thread and filing each time under the current phase. A caller names a phase, waits
 * for it to settle and reads a copy of its figures. The lock covers the phase name and the map but
 * is released during a probe, so a slow server does not hold up callers.
 */
#include "ConnectProber.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Crowd.h"
#include "FarmTestSupport/TestPeer.h"
#include "FarmTestSupport/TestSupport.h"
#include "ServerProcess.h"
#include "fhnr/Payload.h"

namespace {

using std::chrono::milliseconds;

constexpr auto kConnectEvery = milliseconds(20);
// How long a crowd may take to write its openings before the wait for the settled phase.
constexpr int kOpeningsQuietMs = 5000;
constexpr int kOpeningsAtMostMs = 180000;

}  // namespace

void Report(const std::string& what, const Probes& probes, const char* goal) {
    std::printf("    %-26s %5zu  p50 %8.1f  p99 %8.1f  max %8.1f ms  failed %d%s%s\n", what.c_str(),
                probes.ms.size(), farmtest::Percentile(probes.ms, 0.5),
                farmtest::Percentile(probes.ms, 0.99), farmtest::Percentile(probes.ms, 1.0),
                probes.failed, goal ? "   goal " : "", goal ? goal : "");
    std::fflush(stdout);
}

// A window opens at the first probe not yet covered, not on a fixed grid: with a 10 s span, probes
// due at 0, 4, 11 and 25 s fall into windows starting at 0, 11 and 25. span must be above zero, or
// the inner loop would not advance.
void ReportSlowestEach(const std::string& what, const Probes& probes, std::chrono::seconds span,
                       const char* goal) {
    std::printf("    %s, slowest in each %lld s:", what.c_str(),
                static_cast<long long>(span.count()));
    if (probes.due.empty()) std::printf(" none");
    for (std::size_t i = 0; i < probes.due.size();) {
        const auto end = probes.due[i] + span;
        double slowest = 0;
        for (; i < probes.due.size() && probes.due[i] < end; ++i)
            slowest = std::max(slowest, probes.ms[i]);
        std::printf(" %.1f", slowest);
    }
    std::printf(" ms%s%s\n", goal ? "   goal " : "", goal ? goal : "");
    std::fflush(stdout);
}

bool ConnectProbe(std::uint16_t port, int waitMs) {
    const auto deadline = BenchClock::now() + milliseconds(waitMs);
    farmtest::TestPeer peer;
    if (!peer.Connect(port, waitMs)) return false;
    if (!peer.Send(fhnr::CLIENT_CONNECT, {}, {}, 0, fhnr::EncodeText("probe"))) return false;
    // Connecting and the answer share one budget: if the connect took 12000 of 30000 ms, 18000
    // remain. The floor of 1 keeps a spent budget from becoming zero or negative.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - BenchClock::now());
    return peer.WaitFor(fhnr::CLIENT_CONNECT_ACCEPTED, nullptr,
                        int(std::max<long>(left.count(), 1)));
}

ConnectProber::ConnectProber(std::uint16_t port) : m_thread([this, port] { Run(port); }) {}

ConnectProber::~ConnectProber() {
    Stop();
}

void ConnectProber::Phase(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_phase = name;
    if (!name.empty()) m_phases[name];
}

// The flag is read only between probes, so this can block for as long as the current probe still
// waits.
void ConnectProber::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

Probes ConnectProber::Of(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phases[name];
}

bool ConnectProber::Settled(const std::string& name, std::size_t count, double ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<double>& times = m_phases[name].ms;
    return times.size() >= count && std::all_of(times.end() - std::ptrdiff_t(count), times.end(),
                                                [ms](double t) { return t < ms; });
}

// name should already be the current phase: otherwise nothing new is filed under it, and an
// unsettled phase waits out its full time. A crowd that could not write everything still goes on
// to the second wait.
void ConnectProber::WaitSettled(const Crowd& crowd, const std::string& name) {
    crowd.WaitSent(kOpeningsQuietMs, kOpeningsAtMostMs);
    farmtest::WaitUntil([&] { return Settled(name, kSettledProbes, kQuickProbeMs); },
                        kSettleAtMostMs, 20);
}

void ConnectProber::Run(std::uint16_t port) {
    auto due = BenchClock::now();
    while (!m_stop) {
        std::string phase;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            phase = m_phase;
        }
        if (phase.empty()) {
            std::this_thread::sleep_for(milliseconds(5));
            // Moved along during a pause, so that the pause does not count as waiting in the next
            // phase's first probe.
            due = BenchClock::now();
            continue;
        }
        if (due > BenchClock::now()) std::this_thread::sleep_until(due);
        const bool answered = ConnectProbe(port, kProbeWaitMs);
        const double ms = Millis(BenchClock::now() - due);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Probes& probes = m_phases[phase];
            probes.ms.push_back(ms);
            probes.due.push_back(due);
            if (!answered) ++probes.failed;
        }
        // Times that fell due while this probe waited are skipped: each figure is one
        // client's wait, and a long stall is one long figure, not a queue of them.
        const auto now = BenchClock::now();
        // A probe due at 0 ms that ends at 47 steps through 20 and 40 to 60.
        do {
            due += kConnectEvery;
        } while (due < now);
    }
}
