// The token bucket behind the transfer cap, on times given by hand.
#include "net/rate_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using vaultry::RateLimit;

namespace {

constexpr long long kStartMs = 5000;
constexpr std::int64_t kMiB = 1024L * 1024;

TEST(RateLimit, AllowedBytesAfterATime) {
    struct Case {
        const char* name;
        std::int64_t rate;
        long long elapsedMs;
        std::int64_t burst;
        std::int64_t allowed;
    };
    const Case cases[] = {
        {"starts empty", kMiB, 0, 104857, 0},
        {"half the burst", kMiB, 50, 104857, 52428},
        {"a tenth of a second fills it", kMiB, 100, 104857, 104857},
        {"an idle link saves no more", kMiB, 10000, 104857, 104857},
        {"a slow cap bursts one small block", 10000, 300, 4096, 3000},
        {"...and no more than that", 10000, 1000, 4096, 4096},
        // Without a bound on the elapsed time, rate x time overflows after a long pause.
        {"a fast cap after a day", std::int64_t{1} << 40, 86400000, (std::int64_t{1} << 40) / 10,
         (std::int64_t{1} << 40) / 10},
        {"a clock read out of order adds nothing", kMiB, -20, 104857, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateLimit bucket;
        bucket.start(c.rate, kStartMs);
        EXPECT_TRUE(bucket.capped());
        EXPECT_EQ(bucket.burst(), c.burst);
        EXPECT_EQ(bucket.available(kStartMs + c.elapsedMs), c.allowed);
    }
}

TEST(RateLimit, NoCapAllowsEverything) {
    for (const std::int64_t rate : {std::int64_t{0}, std::int64_t{-1}}) {
        RateLimit bucket;
        bucket.start(rate, kStartMs);
        EXPECT_FALSE(bucket.capped());
        EXPECT_EQ(bucket.available(kStartMs), std::numeric_limits<std::int64_t>::max());
        EXPECT_EQ(bucket.msUntil(kMiB, kStartMs), 0);
    }
}

// Refilled a millisecond at a time, 1500 bytes/s still gives 1.5 bytes per millisecond: the
// fractions add up instead of being lost at every refill.
TEST(RateLimit, FractionsOfABytePerMillisecondAddUp) {
    RateLimit bucket;
    bucket.start(1500, kStartMs);
    for (long long ms = 1; ms <= 1000; ++ms) {
        bucket.available(kStartMs + ms);
    }
    EXPECT_EQ(bucket.available(kStartMs + 1000), 1500);
}

TEST(RateLimit, TakenBytesAreWaitedFor) {
    RateLimit bucket;
    bucket.start(kMiB, kStartMs);
    long long now = kStartMs + 100;
    ASSERT_EQ(bucket.available(now), 104857);
    bucket.take(104857);
    EXPECT_EQ(bucket.available(now), 0);
    // 64 KiB at 1 MiB/s: 62.5 ms, rounded up so that they are there when the timer strikes.
    const long long wait = bucket.msUntil(65536, now);
    EXPECT_EQ(wait, 63);
    EXPECT_LT(bucket.available(now + wait - 1), 65536);
    EXPECT_GE(bucket.available(now + wait), 65536);
    EXPECT_EQ(bucket.msUntil(65536, now + wait), 0);
    // More than the bucket holds is waited for only up to a full bucket.
    now += wait;
    bucket.take(bucket.available(now));
    EXPECT_EQ(bucket.msUntil(10 * kMiB, now), 100);
}

} // namespace
