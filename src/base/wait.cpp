/*
 * Runs the program's waits on the Qt event loop: a Deadline turns a time-out into a point on the
 * monotonic clock, and waitUntil alternates checking its condition, termination, cancellation and
 * deadline with pumping events in slices of at most 100 ms.
 */
#include "base/wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace vaultry {

namespace {
// A condition that changes without an event (a worker thread's flag) is seen within this.
constexpr long long kSliceMs = 100;

// Only ever grows; each wait compares it with its own copy from its start, so earlier cancels do
// not touch it.
unsigned long long g_cancelCount = 0;
} // namespace

void cancelWaits() {
    ++g_cancelCount;
}

unsigned long long cancelCount() {
    return g_cancelCount;
}

Deadline::Deadline(long long timeoutMs) : m_timeoutMs(timeoutMs), m_at(0) {
    restart();
}

void Deadline::restart() {
    // -1 marks no deadline, for a time-out of 0 or less.
    m_at = m_timeoutMs > 0 ? tickCountMs() + m_timeoutMs : -1;
}

bool Deadline::passed() const {
    return m_at >= 0 && tickCountMs() >= m_at;
}

long long Deadline::leftMs() const {
    // With m_at 5000 and now 4800: 200; once past it, 0 rather than negative.
    return m_at < 0 ? -1 : std::max(0LL, m_at - tickCountMs());
}

void pumpMessages(int maxWaitMs) {
    // The timer only wakes the wait; whatever event comes first ends it.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxWaitMs < 0 ? 0 : maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void runPendingEvents() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}

WaitEnd waitUntil(const std::function<bool()>& done, const Deadline& deadline) {
    const unsigned long long cancelsBefore = g_cancelCount;
    for (;;) {
        // Checked before cancellation and the deadline, so a condition that holds at the last look
        // still ends in Done.
        if (done())
            return WaitEnd::Done;
        if (applicationTerminating())
            return WaitEnd::RunEnding;
        if (g_cancelCount != cancelsBefore)
            return WaitEnd::Cancelled;
        if (deadline.passed())
            return WaitEnd::DeadlinePassed;
        const long long left = deadline.leftMs();
        // Pumps for one slice or the time left if shorter: with 30 ms left, 30; with no deadline,
        // 100.
        pumpMessages(static_cast<int>(left < 0 ? kSliceMs : std::min(kSliceMs, left)));
    }
}

WaitEnd waitUntil(const std::function<bool()>& done, long long timeoutMs) {
    return waitUntil(done, Deadline(timeoutMs));
}

} // namespace vaultry
