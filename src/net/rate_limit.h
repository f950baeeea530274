#pragma once

#include <cstdint>

namespace vaultry {

// A token bucket that caps a transfer at a number of bytes per second. It starts empty when the
// transfer starts, fills at the cap and holds at most `burst` bytes, so a link that was idle
// cannot make up for lost time with a long rush afterwards.
//
// Pure arithmetic on times the caller reads from tickCountMs(): the transfer decides when to
// wait, the bucket only says how much may go and how long the rest takes.
class RateLimit {
public:
    // The burst of a cap: a tenth of a second's worth, and never less than one small block, so
    // that a slow cap still moves whole blocks rather than a trickle of tiny ones.
    static std::int64_t burstFor(std::int64_t bytesPerSecond);

    // 0 or less: no cap. The bucket starts empty at nowMs.
    void start(std::int64_t bytesPerSecond, long long nowMs);
    bool capped() const { return m_rate > 0; }
    std::int64_t burst() const { return m_burst; }

    // Bytes that may go at nowMs. Without a cap there is no limit (INT64_MAX).
    std::int64_t available(long long nowMs);
    // `bytes` went: they leave the bucket.
    void take(std::int64_t bytes);
    // Milliseconds from nowMs until `bytes` (at most the burst) may go; 0 when they may now.
    long long msUntil(std::int64_t bytes, long long nowMs);

private:
    void refill(long long nowMs);

    std::int64_t m_rate = 0;
    std::int64_t m_burst = 0;
    // Kept in thousandths of a byte, so that the bytes of a fraction of a millisecond are not
    // lost to rounding at every refill.
    std::int64_t m_milliTokens = 0;
    long long m_lastMs = 0;
};

} // namespace vaultry
