/*
 * Yields retry delays that double from a first value up to a maximum, shortened at random by the
 * jitter; Reset starts the run again.
 */
#include "NodeAgent/BackOff.h"

#include <algorithm>

BackOff::BackOff(int firstMs, int maximumMs, double jitter)
    : m_firstMs(std::max(1, firstMs)),
      m_maximumMs(std::max(m_firstMs, maximumMs)),
      m_jitter(std::clamp(jitter, 0.0, 0.99)),
      m_random(std::random_device{}()) {}

void BackOff::SetLimits(int firstMs, int maximumMs) {
    m_firstMs = std::max(1, firstMs);
    m_maximumMs = std::max(m_firstMs, maximumMs);
    Reset();
}

// With limits 1000 and 5000 the base runs 1000, 2000, 4000, 5000, 5000. Jitter 0.2 turns 4000 into
// 3200 to 4000, but the next doubling starts from the unshortened 4000.
int BackOff::NextDelayMs() {
    ++m_failures;
    // Doubling in 64 bits, so a long run of failures cannot overflow before the cap.
    m_currentMs = m_currentMs == 0
                      ? m_firstMs
                      : static_cast<int>(std::min<long long>(2LL * m_currentMs, m_maximumMs));
    if (m_jitter <= 0.0) return m_currentMs;
    std::uniform_real_distribution<double> share(1.0 - m_jitter, 1.0);
    return std::max(1, static_cast<int>(m_currentMs * share(m_random)));
}

void BackOff::Reset() {
    m_failures = 0;
    m_currentMs = 0;
}
