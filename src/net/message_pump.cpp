/*
 * Gives network code a bounded wait on the Qt event loop, a process-wide flag that asks for
 * shutdown, and a monotonic millisecond clock.
 */
#include "net/message_pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace vaultry {

namespace {
bool g_terminating = false;
}

void pumpMessages(int maxWaitMs) {
    // The timer only wakes the wait; whatever event comes first ends it.
    QTimer wake;
    wake.setSingleShot(true);
    // A negative wait is treated as zero.
    wake.start(maxWaitMs < 0 ? 0 : maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool applicationTerminating() { return g_terminating; }

void setApplicationTerminating(bool terminating) { g_terminating = terminating; }

long long tickCountMs() {
    // The clock starts on the first call, so values count from then.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace vaultry
