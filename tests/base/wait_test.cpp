#include "base/wait.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vaultry;

namespace {

// How long a wait took, in milliseconds.
template <class F> long long timed(F&& f) {
    const long long start = tickCountMs();
    f();
    return tickCountMs() - start;
}

class WaitUntil : public ::testing::Test {
protected:
    void TearDown() override { setApplicationTerminating(false); }
};

} // namespace

TEST_F(WaitUntil, AConditionThatHoldsReturnsWithoutRunningAnyEvent) {
    bool timerRan = false;
    QTimer::singleShot(0, [&] { timerRan = true; });
    EXPECT_EQ(waitUntil([] { return true; }, 1000), WaitEnd::Done);
    EXPECT_FALSE(timerRan);
    // The pending timer still runs at the next wait: nothing was lost.
    EXPECT_EQ(waitUntil([&] { return timerRan; }, 1000), WaitEnd::Done);
}

TEST_F(WaitUntil, EventsRunWhileWaitingAndEndTheWaitPromptly) {
    bool flag = false;
    QTimer::singleShot(150, [&] { flag = true; });
    WaitEnd end = WaitEnd::DeadlinePassed;
    const long long ms = timed([&] { end = waitUntil([&] { return flag; }, 5000); });
    EXPECT_EQ(end, WaitEnd::Done);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 2000);
}

TEST_F(WaitUntil, TheDeadlineEndsAWaitWhoseConditionNeverHolds) {
    WaitEnd end = WaitEnd::Done;
    const long long ms = timed([&] { end = waitUntil([] { return false; }, 300); });
    EXPECT_EQ(end, WaitEnd::DeadlinePassed);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 2000);
}

TEST_F(WaitUntil, NoDeadlineWaitsForTheConditionAlone) {
    // With no time-out the wait lasts as long as it must: here past the polling slice, and
    // ends by the caller's own condition (a cancel flag, in the program).
    bool cancelled = false;
    QTimer::singleShot(400, [&] { cancelled = true; });
    EXPECT_EQ(waitUntil([&] { return cancelled; }, 0), WaitEnd::Done);
}

TEST_F(WaitUntil, TheRunEndingEndsEveryWait) {
    QTimer::singleShot(100, [] { setApplicationTerminating(true); });
    WaitEnd end = WaitEnd::Done;
    const long long ms = timed([&] { end = waitUntil([] { return false; }, 0); });
    EXPECT_EQ(end, WaitEnd::RunEnding);
    EXPECT_LT(ms, 2000);
}

TEST_F(WaitUntil, AConditionChangedByAnotherThreadIsSeenWithoutAnEvent) {
    std::atomic<bool> flag{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag = true;
    });
    WaitEnd end = WaitEnd::DeadlinePassed;
    const long long ms = timed([&] { end = waitUntil([&] { return flag.load(); }, 5000); });
    worker.join();
    EXPECT_EQ(end, WaitEnd::Done);
    EXPECT_LT(ms, 2000);
}

TEST_F(WaitUntil, ProgressMovesTheDeadlineOnSoOnlySilenceEndsTheWait) {
    // Four signs of life 150 ms apart keep a 300 ms deadline from passing for 600 ms; then
    // the silence ends the wait.
    Deadline deadline(300);
    int beats = 0;
    QTimer beat;
    beat.setInterval(150);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (++beats <= 4)
            deadline.restart();
    });
    beat.start();
    WaitEnd end = WaitEnd::Done;
    const long long ms = timed([&] { end = waitUntil([] { return false; }, deadline); });
    EXPECT_EQ(end, WaitEnd::DeadlinePassed);
    EXPECT_GE(beats, 4);
    EXPECT_GE(ms, 850);
    EXPECT_LT(ms, 3000);
}
