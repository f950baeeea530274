// The retry rules on their own: which failures are tried again, the waits between attempts, and
// where an attempt goes on from, against a scripted client.
#include "storage/transfer_retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace transfer_retry;

// Attempt n waits 2^n seconds, capped at 30: attempt 4 gives 16, and attempt 5 would give 32 but
// is cut to 30. waitStatus takes the seconds, the attempt and the maximum.
TEST(TransferRetry, BackoffDoublesFromTwoSecondsUpToThirty) {
    const int expected[] = {2, 4, 8, 16, 30, 30, 30};
    for (int attempt = 1; attempt <= 7; ++attempt)
        EXPECT_EQ(backoffSeconds(attempt), expected[attempt - 1]) << "attempt " << attempt;
    EXPECT_EQ(waitStatus(8, 2, 5), "Connection lost. Trying again in 8 s (attempt 2 of 5)");
}

// The reply code alone does not decide the kind. 426 is transient unless the third or fourth flag
// is set. 550 is permanent unless the text names a socket exception. 530 stays permanent even when
// the first flag is set.
TEST(TransferRetry, TransientAndPermanentFailures) {
    const struct {
        const char* name;
        TBreakFacts facts;
        TBreakKind kind;
    } rows[] = {
        {"421 going away",
         {"421 Service not available", false, false, false, false},
         TBreakKind::Transient},
        {"425 no data connection",
         {"425 Can't open data connection.", false, false, false, false},
         TBreakKind::Transient},
        {"426 transfer aborted",
         {"426 Failure writing network stream.", false, false, false, false},
         TBreakKind::Transient},
        {"450 busy", {"450 File unavailable", false, false, false, false}, TBreakKind::Transient},
        {"451 local error",
         {"451-Transfer aborted", false, false, false, false},
         TBreakKind::Transient},
        {"silence", {"426 Timeout", true, false, false, false}, TBreakKind::Transient},
        {"control closed",
         {"500 Control connection closed.", true, false, false, false},
         TBreakKind::Transient},
        {"a socket error in the client's words",
         {"550 SocketException: Connection reset by peer", false, false, false, false},
         TBreakKind::Transient},
        {"data connection refused",
         {"Unable to establish data connection, error #111", false, false, false, false},
         TBreakKind::Transient},
        {"connection refused at reconnect",
         {"500 Connection refused (#111)", true, false, false, false},
         TBreakKind::Transient},
        {"530 login", {"530 Login incorrect.", false, false, false, false}, TBreakKind::Permanent},
        {"530 login, server hung up",
         {"530 Login incorrect.", true, false, false, false},
         TBreakKind::Permanent},
        {"550 permission",
         {"550 Permission denied.", false, false, false, false},
         TBreakKind::Permanent},
        {"552 quota", {"552 Quota exceeded", false, false, false, false}, TBreakKind::Permanent},
        {"553 name",
         {"553 Could not create file.", false, false, false, false},
         TBreakKind::Permanent},
        {"another refusal",
         {"501 Syntax error", false, false, false, false},
         TBreakKind::Permanent},
        {"TLS verdict",
         {"TLS with h failed: certificate expired", true, true, false, false},
         TBreakKind::Permanent},
        {"local disk",
         {"426 Cannot write: No space left on device", false, false, true, false},
         TBreakKind::Permanent},
        {"the user gave up",
         {"426 Operation aborted.", true, false, false, true},
         TBreakKind::GaveUp},
    };
    for (const auto& row : rows)
        EXPECT_EQ(classify(row.facts), row.kind) << row.name;
}

namespace {

// A client whose answers are scripted, one queue per step; every call is logged.
class ScriptedHost : public TRetryHost {
public:
    // Every call on the host is appended here in order, so each test can compare the exact
    // sequence of steps.
    std::vector<std::string> log;
    std::deque<bool> reconnects;                   // empty: succeeds
    std::deque<std::optional<std::int64_t>> sizes; // empty: -1 (no file)
    std::deque<std::optional<bool>> tails;         // empty: matches
    std::deque<TSendStart> sends;                  // empty: Started
    // false makes pause report the wait as interrupted, which stands for the user giving up.
    bool pauses = true;
    // The archive size that a held size is compared against.
    std::int64_t total = 1000;
    // Returned for every break; the default is transient, so retrying goes ahead unless a test
    // swaps it.
    TBreakFacts failure{"426 Connection closed; transfer aborted.", true, false, false, false};

    void retryStatus(const std::string& text) override { log.push_back(text); }
    bool pause(long long ms) override {
        log.push_back("pause " + std::to_string(ms));
        return pauses;
    }
    bool reconnect() override {
        log.emplace_back("reconnect");
        return take(reconnects, true);
    }
    TBreakFacts lastBreak() override { return failure; }
    std::optional<std::int64_t> heldSize() override {
        log.emplace_back("size");
        return take(sizes, std::optional<std::int64_t>(-1));
    }
    std::optional<bool> tailMatches(std::int64_t end) override {
        log.push_back("tail " + std::to_string(end));
        return take(tails, std::optional<bool>(true));
    }
    std::int64_t totalSize() override { return total; }
    TSendStart send(std::int64_t offset, bool append) override {
        log.push_back((append ? "append " : "send ") + std::to_string(offset));
        return take(sends, TSendStart::Started);
    }

private:
    // Each queued answer is used once, front first; an empty queue falls back to the default given
    // by the caller.
    template <typename T> static T take(std::deque<T>& queue, T otherwise) {
        if (queue.empty())
            return otherwise;
        T front = queue.front();
        queue.pop_front();
        return front;
    }
};

using Log = std::vector<std::string>;
// With three attempts, the first wait is 2 s.
const std::string kFirstWait = "Connection lost. Trying again in 2 s (attempt 1 of 3)";

} // namespace

// Where an upload goes on after a reconnect, from what the server holds of it.
TEST(TransferRetry, UploadGoesOnFromWhatTheServerHolds) {
    // The cases by held size against total (1000). 500 with a matching tail resumes at 500; with a
    // different tail it starts again from 0. More than 1000, 0 or -1 skips the tail check and
    // sends from 0. Exactly 1000 with a matching tail ends as Whole without sending, and with a
    // different tail it sends from 0.
    const struct {
        const char* name;
        std::optional<std::int64_t> held;
        std::optional<bool> tail;
        TRetryEnd end;
        Log after; // the calls after the wait and the reconnect
    } rows[] = {
        {"half, tail matches", 500, true, TRetryEnd::Sending, {"size", "tail 500", "send 500"}},
        {"half, tail differs", 500, false, TRetryEnd::Sending, {"size", "tail 500", "send 0"}},
        {"more than the archive", 1500, true, TRetryEnd::Sending, {"size", "send 0"}},
        {"nothing", 0, true, TRetryEnd::Sending, {"size", "send 0"}},
        {"no file (550)", -1, true, TRetryEnd::Sending, {"size", "send 0"}},
        {"whole: only the reply was lost", 1000, true, TRetryEnd::Whole, {"size", "tail 1000"}},
        {"whole but not ours", 1000, false, TRetryEnd::Sending, {"size", "tail 1000", "send 0"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHost host;
        host.sizes = {row.held};
        host.tails = {row.tail};
        TTransferRetry retry(host, TDirection::Upload);
        // The second argument scales the waits: 2 s × 1000 × 0.001 logs as "pause 2".
        retry.begin(3, 0.001);
        EXPECT_EQ(retry.resume(), row.end);
        // Every row first shows the status, waits and reconnects before asking what the server
        // holds.
        Log expected{kFirstWait, "pause 2", "reconnect"};
        expected.insert(expected.end(), row.after.begin(), row.after.end());
        EXPECT_EQ(host.log, expected);
    }
}

// Breaks while going on count as attempts; permanent ones and giving up end the run at once.
TEST(TransferRetry, AttemptsRunOutOrEndAtOnce) {
    {
        SCOPED_TRACE("every reconnect fails: one wait per attempt, growing");
        ScriptedHost host;
        // With a scale of 1.0, the waits run 2000, 4000 and 8000 ms. After the third failed
        // reconnect the run ends as Exhausted, without a fourth status line.
        host.reconnects = {false, false, false};
        TTransferRetry retry(host, TDirection::Upload);
        retry.begin(3, 1.0);
        EXPECT_EQ(retry.resume(), TRetryEnd::Exhausted);
        EXPECT_EQ(host.log,
                  (Log{kFirstWait, "pause 2000", "reconnect",
                       "Connection lost. Trying again in 4 s (attempt 2 of 3)", "pause 4000",
                       "reconnect", "Connection lost. Trying again in 8 s (attempt 3 of 3)",
                       "pause 8000", "reconnect"}));
    }
    {
        SCOPED_TRACE("the login is refused on reconnecting");
        ScriptedHost host;
        host.reconnects = {false};
        // A 530 is permanent, so the first failed reconnect ends the run as Failed with no further
        // wait.
        host.failure = {"530 Login incorrect.", false, false, false, false};
        TTransferRetry retry(host, TDirection::Upload);
        retry.begin(3, 0.001);
        EXPECT_EQ(retry.resume(), TRetryEnd::Failed);
        EXPECT_EQ(host.log, (Log{kFirstWait, "pause 2", "reconnect"}));
    }
    {
        SCOPED_TRACE("the user gives up during the wait");
        ScriptedHost host;
        // An interrupted wait ends the run as GaveUp before any reconnect is tried.
        host.pauses = false;
        TTransferRetry retry(host, TDirection::Upload);
        retry.begin(3, 0.001);
        EXPECT_EQ(retry.resume(), TRetryEnd::GaveUp);
        EXPECT_EQ(host.log, (Log{kFirstWait, "pause 2"}));
    }
    {
        SCOPED_TRACE("retrying is off");
        ScriptedHost host;
        TTransferRetry retry(host, TDirection::Upload);
        // Zero attempts ends the run at once, without touching the host.
        retry.begin(0, 0.001);
        EXPECT_EQ(retry.resume(), TRetryEnd::Exhausted);
        EXPECT_TRUE(host.log.empty());
    }
    {
        // The attempt count carries over between resume calls within one begin, so the second
        // break waits 4 s as attempt 2.
        SCOPED_TRACE("a second break of one transfer takes the second attempt");
        ScriptedHost host;
        TTransferRetry retry(host, TDirection::Upload);
        retry.begin(3, 0.001);
        EXPECT_EQ(retry.resume(), TRetryEnd::Sending);
        host.log.clear();
        EXPECT_EQ(retry.resume(), TRetryEnd::Sending);
        EXPECT_EQ(host.log.front(), "Connection lost. Trying again in 4 s (attempt 2 of 3)");
    }
}

// A server that will not go on from an offset: APPE after REST, then from 0 for the session.
TEST(TransferRetry, RefusedResumeFallsBackToAppendThenToZero) {
    ScriptedHost host;
    // The server holds 500 bytes and the tail matches by default, so the first resume sends from
    // 500.
    host.sizes = {500};
    TTransferRetry retry(host, TDirection::Upload);
    retry.begin(3, 0.001);
    ASSERT_EQ(retry.resume(), TRetryEnd::Sending);
    host.log.clear();
    // The first refusal retries at the same offset in append mode; the second gives up on offsets
    // and sends from 0. It also marks resuming as refused.
    EXPECT_EQ(retry.refused(), TRetryEnd::Sending);
    EXPECT_EQ(host.log, (Log{"append 500"}));
    host.log.clear();
    EXPECT_EQ(retry.refused(), TRetryEnd::Sending);
    EXPECT_EQ(host.log, (Log{"send 0"}));
    EXPECT_TRUE(retry.resumeRefused());

    // The next transfer of the session does not ask the server what it holds.
    retry.begin(3, 0.001);
    host.log.clear();
    EXPECT_EQ(retry.resume(), TRetryEnd::Sending);
    // With resuming refused, no size or tail is asked and the send goes straight from 0.
    EXPECT_EQ(host.log, (Log{kFirstWait, "pause 2", "reconnect", "send 0"}));
}

// A download goes on from the partial local file; a refused REST starts it again.
TEST(TransferRetry, DownloadGoesOnFromThePartialFile) {
    ScriptedHost host;
    // For a download the sizes are those of the partial local file, and no tail is compared.
    host.sizes = {700, 300};
    host.sends = {TSendStart::Broken, TSendStart::RestRefused, TSendStart::Whole};
    TTransferRetry retry(host, TDirection::Download);
    retry.begin(3, 0.001);
    EXPECT_EQ(retry.resume(), TRetryEnd::Whole);
    // The break uses attempt 2 with a 4 ms wait. The refused REST is followed at once by a send
    // from 0 with no extra wait, and Whole ends the run.
    EXPECT_EQ(host.log, (Log{kFirstWait, "pause 2", "reconnect", "size", "send 700",
                             "Connection lost. Trying again in 4 s (attempt 2 of 3)", "pause 4",
                             "reconnect", "size", "send 300", "send 0"}));
}
