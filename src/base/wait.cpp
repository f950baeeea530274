#include "base/wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace vaultry {

namespace {
// A condition that changes without an event (a worker thread's flag) is seen within this.
constexpr long long kSliceMs = 100;
} // namespace

void pumpMessages(int maxWaitMs) {
    // The timer only wakes the wait; whatever event comes first ends it.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxWaitMs < 0 ? 0 : maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

WaitEnd waitUntil(const std::function<bool()>& done, long long timeoutMs) {
    const long long deadline = timeoutMs > 0 ? tickCountMs() + timeoutMs : -1;
    for (;;) {
        if (done())
            return WaitEnd::Done;
        if (applicationTerminating())
            return WaitEnd::RunEnding;
        long long slice = kSliceMs;
        if (deadline >= 0) {
            const long long left = deadline - tickCountMs();
            if (left <= 0)
                return WaitEnd::DeadlinePassed;
            slice = std::min(slice, left);
        }
        pumpMessages(static_cast<int>(slice));
    }
}

} // namespace vaultry
