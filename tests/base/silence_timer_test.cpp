#include "base/silence_timer.h"

#include "base/clock.h"
#include "support/modal_driver.h"

#include <QTimer>
#include <gtest/gtest.h>

using testing_support::waitFor;
using vaultry::SilenceTimer;
using vaultry::tickCountMs;

namespace {

// The one clock of a request counts silence, not total time: signs of life move it on, a quiet
// stretch as long as the time-out strikes once, and a stopped timer or a time-out of 0 never
// strikes.
TEST(SilenceTimer, StrikesOnlyAfterTimeoutOfSilence) {
    struct Case {
        const char* name;
        long long timeoutMs;
        int beats; // signs of life, one every 100 ms from the start
        bool stopped;
        bool strikes;
        long long notBeforeMs;
    } cases[] = {
        {"silence", 300, 0, false, true, 300},
        {"signs of life move it on", 300, 6, false, true, 850},
        {"stopped", 300, 0, true, false, 0},
        {"a time-out of 0", 0, 0, false, false, 0},
    };
    for (const auto& c : cases) {
        int strikes = 0;
        long long struckAt = -1;
        SilenceTimer timer([&] {
            ++strikes;
            struckAt = tickCountMs();
        });
        const long long start = tickCountMs();
        timer.start(c.timeoutMs);
        int beats = 0;
        QTimer beat;
        beat.setInterval(100);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            if (++beats <= c.beats)
                timer.noteActivity();
        });
        beat.start();
        if (c.stopped)
            timer.stop();
        if (c.strikes) {
            ASSERT_TRUE(waitFor([&] { return strikes > 0; }, std::chrono::seconds(5))) << c.name;
            EXPECT_GE(struckAt - start, c.notBeforeMs) << c.name;
            EXPECT_LT(struckAt - start, c.notBeforeMs + 1500) << c.name;
        }
        // Long past the time-out: it struck once at most.
        waitFor([] { return false; }, std::chrono::milliseconds(c.timeoutMs + 400));
        EXPECT_EQ(strikes, c.strikes ? 1 : 0) << c.name;
    }
}

} // namespace
