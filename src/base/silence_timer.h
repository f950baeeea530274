#pragma once

#include <QTimer>

#include <functional>

namespace vaultry {

// The one clock of a network request: it strikes once the request has gone `timeout` without a
// sign of life (a byte received, a send buffer drained), so a long transfer that keeps moving
// never times out and a silent server always does. Blocking calls wait on the request's state
// alone; when the silence is too long, this ends the request and so their wait.
//
// Signs of life are cheap to note (a clock read, no timer call), since a transfer notes one for
// every block.
class SilenceTimer {
public:
    explicit SilenceTimer(std::function<void()> onSilence);
    SilenceTimer(const SilenceTimer&) = delete;
    SilenceTimer& operator=(const SilenceTimer&) = delete;

    // Starts counting from now; a timeout of 0 or less never strikes.
    void start(long long timeoutMs);
    void stop();
    bool running() const { return m_timer.isActive(); }
    // The silence counts from now.
    void noteActivity();

private:
    void check();

    std::function<void()> m_onSilence;
    QTimer m_timer;
    long long m_timeoutMs = 0;
    long long m_lastActivityMs = 0;
};

} // namespace vaultry
