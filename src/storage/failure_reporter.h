#pragma once

#include <string>

// When a failure of the storage client reaches the user, and with which text: one failure, one
// box. An operation begins, its requests may fail; each failure is either shown at once (the
// request's own text) or, inside a quiet scope, left for the caller to fold into one message of
// its own. What has been shown is not shown again, and a failure the user caused by giving up
// (closing the window, Cancel) or by aborting owes no message at all.
class TFailureReporter {
public:
    // Failed requests inside its scope show nothing; the caller reports.
    class TQuiet {
    public:
        explicit TQuiet(TFailureReporter& reporter) : m_reporter(reporter) { ++m_reporter.m_quiet; }
        ~TQuiet() { --m_reporter.m_quiet; }
        TQuiet(const TQuiet&) = delete;
        TQuiet& operator=(const TQuiet&) = delete;

    private:
        TFailureReporter& m_reporter;
    };

    TFailureReporter();

    // A new operation: nothing of it has failed or been shown yet.
    void begin();
    [[nodiscard]] TQuiet quiet() { return TQuiet(*this); }

    // A request ended with `text`: shown now, unless a quiet scope is open, the user gave up,
    // the request was aborted on purpose or there is nothing to say.
    void requestFailed(const std::string& text, bool aborted);
    // Shows `text` now as the operation's one message.
    void show(const std::string& text);
    // A message of the current operation has been shown.
    bool shown() const { return m_shown; }

    // The operation's own text for report(), such as "Cannot connect to server.".
    void setFailure(const std::string& text) { m_failure = text; }
    const std::string& failure() const { return m_failure; }
    // One box with the operation's own text and, under it, the request's text `ftpError` unless
    // that has been shown already; nothing when the user gave up or the request was aborted.
    void report(const std::string& ftpError, bool aborted);

    // The user gave up during the current operation: what failed because of it is no error.
    bool gaveUp() const;

private:
    bool silent(bool aborted) const { return m_quiet > 0 || aborted || gaveUp(); }

    int m_quiet = 0;
    bool m_shown = false;                // the current failure has had its box
    std::string m_shownText;             // the request text last shown, never shown twice
    std::string m_failure;               // the operation's own text, for report()
    unsigned long long m_cancelsAtStart; // cancelCount() when the operation began
};
