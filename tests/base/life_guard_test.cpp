#include "base/life_guard.h"

#include "base/clock.h"
#include "support/modal_driver.h"

#include <gtest/gtest.h>

#include <memory>

using testing_support::drainEvents;
using testing_support::waitFor;
using vaultry::LifeGuard;

namespace {

// A call posted for an object runs once, from the event loop, and only while the object and
// the round it was posted in last: the fault it guards against is a queued call reaching an
// object that is gone, or the connection after the one it was meant for.
TEST(LifeGuard, APostedCallRunsLaterAndOnlyWhileItsRoundLasts) {
    struct Case {
        const char* name;
        void (*afterPosting)(std::unique_ptr<LifeGuard>& guard);
        int runs;
    } cases[] = {
        {"nothing changed", [](std::unique_ptr<LifeGuard>&) {}, 1},
        {"a new round began", [](std::unique_ptr<LifeGuard>& g) { g->nextRound(); }, 0},
        {"the object went", [](std::unique_ptr<LifeGuard>& g) { g.reset(); }, 0},
        {"the object retired it", [](std::unique_ptr<LifeGuard>& g) { g->retire(); }, 0},
    };
    for (const auto& c : cases) {
        auto guard = std::make_unique<LifeGuard>();
        int runs = 0;
        guard->post([&] { ++runs; });
        EXPECT_EQ(runs, 0) << c.name << ": ran inside post";
        c.afterPosting(guard);
        drainEvents();
        EXPECT_EQ(runs, c.runs) << c.name;
    }
}

TEST(LifeGuard, TokensTellWhetherTheObjectAndItsRoundAreStillThere) {
    auto guard = std::make_unique<LifeGuard>();
    const LifeGuard::Token first = guard->token();
    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(first.current());
    guard->nextRound();
    const LifeGuard::Token second = guard->token();
    EXPECT_TRUE(first.alive());
    EXPECT_FALSE(first.current());
    EXPECT_TRUE(second.current());
    guard.reset();
    EXPECT_FALSE(first.alive());
    EXPECT_FALSE(second.alive());
    EXPECT_FALSE(second.current());
    EXPECT_FALSE(LifeGuard::Token().alive()); // a token of nothing
}

TEST(LifeGuard, ADelayedCallWaitsItsTime) {
    LifeGuard guard;
    const long long start = vaultry::tickCountMs();
    long long ranAt = -1;
    guard.post([&] { ranAt = vaultry::tickCountMs(); }, 200);
    drainEvents();
    EXPECT_EQ(ranAt, -1);
    ASSERT_TRUE(waitFor([&] { return ranAt >= 0; }));
    EXPECT_GE(ranAt - start, 190);
}

} // namespace
