#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Going on after a transfer broke: which failures are worth another attempt, how long to wait
// before it, and the steps of one attempt (wait, reconnect, find where to go on, send again).
// The steps run against TRetryHost, so that the rules hold whatever the client beneath is.
namespace transfer_retry {

// Seconds before attempt `attempt` (1 for the first one after a break): 2, 4, 8, 16, then 30
// for every later one.
int backoffSeconds(int attempt);

// The status line while waiting: "Connection lost. Trying again in 8 s (attempt 2 of 5)".
std::string waitStatus(int seconds, int attempt, int attempts);

// What is known of a request that failed.
struct TBreakFacts {
    std::string text;          // its error text, a server's reply when it begins with the code
    bool controlLost = false;  // the control connection is gone (reset, closed, timed out)
    bool tlsFailed = false;    // a certificate or a handshake: the same next time
    bool localFailure = false; // the local file could not be read or written
    bool gaveUp = false;       // the user gave up or aborted
};

enum class TBreakKind {
    Transient, // the connection or the server had a passing problem: try again
    Permanent, // a refusal that another attempt would meet again: say it once, now
    GaveUp,    // the user ended it: nothing to say
};

// A server's 421, 425, 426, 450 and 451, and any broken connection, are transient; every other
// reply of a server (530 login, 550 permission, 552 quota, 553 name...), TLS verdicts and local
// failures are permanent.
TBreakKind classify(const TBreakFacts& facts);

enum class TDirection { Upload, Download };

// How a transfer may be started again.
enum class TSendStart {
    Started,     // under way (an upload) or done (a download, which blocks)
    Whole,       // a download that arrived whole
    RestRefused, // the server refused the offset: REST for STOR/RETR, or APPE
    Broken,      // failed; lastBreak() says how
};

// What one attempt needs of the storage client. Every call blocks while the event loop turns.
class TRetryHost {
public:
    virtual ~TRetryHost() = default;
    // Shows the wait's status line.
    virtual void retryStatus(const std::string& text) = 0;
    // Waits `ms` milliseconds; false when the user gave up meanwhile.
    virtual bool pause(long long ms) = 0;
    // A fresh session with the same settings, in the user's folder. False on failure.
    virtual bool reconnect() = 0;
    virtual TBreakFacts lastBreak() = 0;
    // Upload: the size of the file on the server, -1 when it has none; nullopt when asking broke.
    // Download: the size of the partial local file.
    virtual std::optional<std::int64_t> heldSize() = 0;
    // Upload: whether the server's bytes just below `end` (64 KiB, or all when fewer) are the
    // archive's; nullopt when reading them back broke.
    virtual std::optional<bool> tailMatches(std::int64_t end) = 0;
    virtual std::int64_t totalSize() = 0; // the archive's size (upload)
    // Starts the transfer again from `offset`, with APPE instead of REST + STOR when `append`.
    virtual TSendStart send(std::int64_t offset, bool append) = 0;
};

// How a retry run ended.
enum class TRetryEnd {
    Sending,   // an upload is under way again; its end comes as before
    Whole,     // the transfer is complete (an upload whose reply was lost, a download)
    Failed,    // a permanent refusal: lastBreak() says it
    Exhausted, // every attempt broke
    GaveUp,    // the user gave up
};

// The retry of one transfer. begin() once per transfer, then resume() after each break.
class TTransferRetry {
public:
    enum class TState { Waiting, Reconnecting, Measuring, Comparing, Sending, Ended };

    TTransferRetry(TRetryHost& host, TDirection direction) : m_host(host), m_direction(direction) {}

    // A new transfer: every attempt is available again, and resuming is tried afresh unless
    // the server refused it earlier in this session.
    void begin(int attempts, double delayScale);
    // After a break classified as transient: waits, reconnects and starts the transfer again,
    // for as many attempts as are left.
    TRetryEnd resume();
    // An upload started again from offset() was refused before any byte went (REST refused,
    // or STOR or APPE answered "not permitted"): APPE instead of REST, then from 0 for the rest
    // of the session. No attempt is counted and nothing is waited for.
    TRetryEnd refused();
    // Where the transfer that the last run started goes on from.
    std::int64_t offset() const { return m_offset; }

    int attemptsMade() const { return m_attempt; }
    // The server refused both REST and APPE: this session starts every upload from 0.
    bool resumeRefused() const { return m_noResume; }

private:
    // Runs the states from `state` until one ends the run.
    TRetryEnd run(TState state);
    TState onWaiting();
    TState onReconnecting();
    TState onMeasuring();
    TState onComparing();
    TState onSending();
    // A step broke: the next attempt, or the end.
    TState broke();

    TRetryHost& m_host;
    TDirection m_direction;
    int m_attempts = 0;
    double m_scale = 1.0;
    int m_attempt = 0;
    bool m_noResume = false;
    bool m_appendOnly = false; // REST was refused: APPE from now on
    std::int64_t m_offset = 0; // where the next send starts
    TRetryEnd m_end = TRetryEnd::Exhausted;
};

} // namespace transfer_retry
