#include "base/silence_timer.h"

#include "base/clock.h"

#include <algorithm>
#include <climits>

namespace vaultry {

namespace {
int timerMs(long long ms) {
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}
} // namespace

SilenceTimer::SilenceTimer(std::function<void()> onSilence) : m_onSilence(std::move(onSilence)) {
    m_timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; check() re-arms for what is left either way, and
    // a precise one keeps the limit close to what the settings promise.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { check(); });
}

void SilenceTimer::start(long long timeoutMs) {
    m_timeoutMs = timeoutMs;
    if (timeoutMs <= 0) {
        m_timer.stop();
        return;
    }
    m_lastActivityMs = tickCountMs();
    m_timer.start(timerMs(timeoutMs));
}

void SilenceTimer::stop() {
    m_timer.stop();
}

void SilenceTimer::noteActivity() {
    m_lastActivityMs = tickCountMs();
}

void SilenceTimer::check() {
    const long long left = m_lastActivityMs + m_timeoutMs - tickCountMs();
    if (left > 0) {
        m_timer.start(timerMs(left));
        return;
    }
    if (m_onSilence) {
        m_onSilence();
    }
}

} // namespace vaultry
