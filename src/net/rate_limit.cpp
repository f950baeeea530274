#include "net/rate_limit.h"

#include <algorithm>
#include <limits>

namespace vaultry {

namespace {
constexpr std::int64_t kSmallestBurst = 4096;
constexpr std::int64_t kMilli = 1000;
} // namespace

std::int64_t RateLimit::burstFor(std::int64_t bytesPerSecond) {
    return std::max(bytesPerSecond / 10, kSmallestBurst);
}

void RateLimit::start(std::int64_t bytesPerSecond, long long nowMs) {
    m_rate = std::max<std::int64_t>(bytesPerSecond, 0);
    m_burst = m_rate > 0 ? burstFor(m_rate) : 0;
    m_milliTokens = 0;
    m_lastMs = nowMs;
}

void RateLimit::refill(long long nowMs) {
    if (nowMs <= m_lastMs) {
        return; // the same millisecond, or a clock read out of order: nothing new
    }
    const std::int64_t full = m_burst * kMilli;
    // Past the time that fills the bucket from empty, more time adds nothing (and could
    // overflow the product after a long pause).
    const std::int64_t fillMs = full / m_rate + 1;
    const std::int64_t elapsed = std::min<std::int64_t>(nowMs - m_lastMs, fillMs);
    m_milliTokens = std::min(full, m_milliTokens + m_rate * elapsed);
    m_lastMs = nowMs;
}

std::int64_t RateLimit::available(long long nowMs) {
    if (!capped()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    refill(nowMs);
    return std::max<std::int64_t>(m_milliTokens / kMilli, 0);
}

void RateLimit::take(std::int64_t bytes) {
    if (capped()) {
        m_milliTokens -= bytes * kMilli;
    }
}

long long RateLimit::msUntil(std::int64_t bytes, long long nowMs) {
    if (!capped()) {
        return 0;
    }
    refill(nowMs);
    const std::int64_t missing = std::min(bytes, m_burst) * kMilli - m_milliTokens;
    if (missing <= 0) {
        return 0;
    }
    return (missing + m_rate - 1) / m_rate; // rounded up: the bytes are there when it strikes
}

} // namespace vaultry
