/*
 * Checks the transfer screen's figures against worked numbers. progressStep turns a byte count, an
 * expected size and a frame width into a percent, a bar width and two texts. TTransferEstimate
 * keeps a running byte total and a second counter between ticks. In the tick tests each tick
 * follows a progress() call with the cumulative total, so every expected text can be traced from
 * total, size and elapsed seconds. setSize comes before the first progress, and reset must keep
 * the size.
 */
#include "screens/transfer_estimate.h"

#include <gtest/gtest.h>

using vaultry::progressStep;
using vaultry::remainingTimeText;
using vaultry::TEstimateStyle;
using vaultry::TTransferEstimate;

namespace {

// One progressStep input with its expected result. Across the table the bar is floor(count / size
// × frame) − 2 and the percent is floor(count × 100 / size), so 1500 of 2048 in a 413 frame gives
// 302.49 → 300 and 73.2 → 73.
struct ProgressCase {
    const char* what;
    std::int64_t count;
    double size;
    int frame;
    long long percent;
    long long bar;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.what;
}

// Zero bytes and a zero size both give the −2 bar. The 2 GiB and 4 GiB rows check that counts past
// the 32-bit range still give the right figures.
const ProgressCase kProgressCases[] = {
    {"nothing moved yet: no bar", 0, 1000, 473, 0, -2},
    {"a whole backup fills the frame but its border", 5000, 5000, 473, 100, 471},
    {"a listed 2 KB backup of 1500 bytes never reaches 100", 1500, 2048, 413, 73, 300},
    {"rounded down, not to nearest", 999, 1000, 473, 99, 470},
    {"past 2 GiB the figures keep going", 5LL << 30, double(10LL << 30), 473, 50, 234},
    {"past 4 GiB moved of 4.5 GiB", 4LL << 30, 4.5 * (1LL << 30), 413, 88, 365},
    {"an empty file does not divide by zero", 0, 0, 473, 0, -2},
    {"bytes against a zero size stay at zero", 10, 0, 473, 0, -2},
};

class ProgressStepTest : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressStepTest, PercentBarAndTitle) {
    const ProgressCase& c = GetParam();
    const auto step = progressStep(c.count, c.size, c.frame);
    EXPECT_EQ(step.percent, c.percent) << c.what;
    EXPECT_EQ(step.barWidth, c.bar) << c.what;
    // Both texts come from the same rounded-down percent, bare with a sign and after the title
    // word.
    EXPECT_EQ(step.percentText, std::to_string(c.percent) + "%") << c.what;
    EXPECT_EQ(step.titleText, "Complete: " + std::to_string(c.percent) + "%") << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressStepTest, testing::ValuesIn(kProgressCases));

// Minutes are never folded into hours: 3725 s is 62 minutes and 5 seconds, shown as 62:05.
TEST(RemainingTimeText, MinutesUnpaddedSecondsTwoDigits) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0:00"}, {7, "0:07"}, {59, "0:59"}, {60, "1:00"}, {125, "2:05"}, {3725, "62:05"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(remainingTimeText(seconds), text) << seconds;
}

// A run of ticks: the bytes reported before each tick, and what that tick shows.
struct TickStep {
    // Cumulative total handed to progress() before the tick, not the bytes added since the last
    // one.
    std::int64_t bytes;
    // Value of seconds() after the tick; it stays 0 until some byte has been reported.
    std::int64_t secondsAfter;
    const char* eta; // nullptr: the tick changes no text
    const char* speed;
    const char* elapsed;
};

struct TickCase {
    const char* what;
    TEstimateStyle style;
    double size;
    std::vector<TickStep> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TickCase& c, std::ostream* os) {
    *os << c.what;
}

class EstimateTickTest : public testing::TestWithParam<TickCase> {};

TEST_P(EstimateTickTest, TextsPerTick) {
    const TickCase& c = GetParam();
    TTransferEstimate estimate;
    estimate.setSize(c.size);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const TickStep& s = c.steps[i];
        estimate.progress(s.bytes, 473);
        const auto texts = estimate.tick(c.style);
        EXPECT_EQ(estimate.seconds(), s.secondsAfter) << c.what << ", tick " << i;
        if (!s.eta) {
            EXPECT_FALSE(texts.has_value()) << c.what << ", tick " << i;
            continue;
        }
        ASSERT_TRUE(texts.has_value()) << c.what << ", tick " << i;
        EXPECT_EQ(texts->eta, s.eta) << c.what << ", tick " << i;
        EXPECT_EQ(texts->speed, s.speed) << c.what << ", tick " << i;
        EXPECT_EQ(texts->elapsed, s.elapsed) << c.what << ", tick " << i;
    }
}

// The rate is total bytes over elapsed seconds in whole bytes, and the speed text shows it divided
// by 1000. Remaining time is (size − total) / rate rounded up, so 999 bytes in 1 s leaves 999001 /
// 999 = 1000.001, shown as 1001 s, 16:41. When the whole-byte rate falls to 0, as 2 bytes over 3 s
// does, the tick returns no texts but still counts the second.
const TickCase kTickCases[] = {
    {"300000 bytes at the third tick: 100 KB/sec, 7 s left",
     TEstimateStyle::Backup,
     1000000,
     {{100000, 1, "0:09", "100 KB/sec", "1 Seconds"},
      {200000, 2, "0:08", "100 KB/sec", "2 Seconds"},
      {300000, 3, "0:07", "100 KB/sec", "3 Seconds"}}},
    {"the restore screen puts the rate after the time",
     TEstimateStyle::Restore,
     1000000,
     {{100000, 1, "0:09  -  100 KB/sec", "", "1 Seconds"}}},
    {"999 bytes a second is 0 KB/sec (1 KB = 1000 bytes)",
     TEstimateStyle::Backup,
     1000000,
     {{999, 1, "16:41", "0 KB/sec", "1 Seconds"}}},
    {"no byte yet: the clock does not start",
     TEstimateStyle::Backup,
     1000,
     {{0, 0, nullptr, nullptr, nullptr}, {0, 0, nullptr, nullptr, nullptr}}},
    {"2 bytes by the third tick: rate 0, texts kept, seconds counted",
     TEstimateStyle::Backup,
     1000,
     {{1, 1, "16:39", "0 KB/sec", "1 Seconds"},
      {2, 2, "16:38", "0 KB/sec", "2 Seconds"},
      {2, 3, nullptr, nullptr, nullptr}}},
    {"remaining time rounds up",
     TEstimateStyle::Backup,
     1000001,
     {{100000, 1, "0:10", "100 KB/sec", "1 Seconds"}}},
    {"more bytes than expected shows 0:00, not a negative time",
     TEstimateStyle::Backup,
     1000,
     {{6000, 1, "0:00", "6 KB/sec", "1 Seconds"}}},
    {"a 6 GiB transfer: counts past 2 GiB keep their figures",
     TEstimateStyle::Backup,
     double(6LL << 30),
     {{50000000, 1, "2:08", "50000 KB/sec", "1 Seconds"},
      {3000000000LL, 2, "0:03", "1500000 KB/sec", "2 Seconds"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EstimateTickTest, testing::ValuesIn(kTickCases));

// reset() returns bytes and seconds to zero but keeps the size, so the next tick sees no bytes and
// shows nothing, as before the first byte.
TEST(TransferEstimate, ResetClearsCountersButKeepsTheSize) {
    TTransferEstimate estimate;
    estimate.setSize(2048);
    estimate.progress(1024, 413);
    estimate.tick(TEstimateStyle::Restore);
    estimate.reset();
    EXPECT_EQ(estimate.bytes(), 0);
    EXPECT_EQ(estimate.seconds(), 0);
    EXPECT_EQ(estimate.size(), 2048);
    EXPECT_FALSE(estimate.tick(TEstimateStyle::Restore).has_value());
}

} // namespace
