// BackOff: the growing pause between attempts that keep failing (starting a worker,
// reaching a server).
//
// The first pause is `first`; each further failure doubles it up to `maximum`; Reset (an
// attempt that worked) starts again from `first`. With jitter, each pause is drawn at random
// from [pause x (1 - jitter), pause], so that many nodes that failed together (a server
// restart) do not all try again at the same moment. Not thread-safe: one owner uses it.
#pragma once

#include <random>

class BackOff {
public:
    // first and maximum in milliseconds (maximum >= first > 0); jitter in [0, 1).
    BackOff(int firstMs, int maximumMs, double jitter = 0.0);

    // The pause before the next attempt after one more failure, in milliseconds.
    int NextDelayMs();
    // The attempt worked: the next failure waits `first` again.
    void Reset();
    // Failures since the last Reset.
    int Failures() const { return m_failures; }
    void SetLimits(int firstMs, int maximumMs);

private:
    int m_firstMs;
    int m_maximumMs;
    double m_jitter;
    int m_failures = 0;
    int m_currentMs = 0;  // the pause (before jitter) of the last failure; 0 after Reset
    std::mt19937 m_random;
};
