#pragma once

#include "base/clock.h"
#include "base/termination.h"

#include <functional>

// Waiting while the event loop turns. Every blocking call of the program waits through
// waitUntil, so what may run in the middle of a wait is decided here and nowhere else: all
// posted and socket events, timers and user input (clicks, closing a window) are handled, on
// this one thread, before waitUntil looks at its condition again. A caller therefore has to
// expect that anything a click can do may have happened when the wait returns, including its
// own object being asked to stop; the condition is the place to notice that.
namespace vaultry {

enum class WaitEnd {
    Done,           // the condition held
    DeadlinePassed, // the time-out ran out first
    RunEnding,      // the application is ending; nothing more will arrive
    Cancelled,      // the user gave up (closed the window, pressed Cancel)
};

// The user gave up: every wait under way ends with WaitEnd::Cancelled at its next look,
// whatever its deadline, even one that would wait for ever (a time-out of 0). Waits that
// start afterwards are not affected. Closing a window or pressing Cancel calls this; it is the
// one way out of a wait that the settings let run without a limit.
void cancelWaits();
// How often cancelWaits has been called: an operation that notes it at its start knows
// afterwards whether the user gave up meanwhile (and so owes no error message).
unsigned long long cancelCount();

// A time-out that can be moved on: a transfer's deadline counts silence, not total time, so
// each sign of progress calls restart(). A time-out of 0 or less never passes.
class Deadline {
public:
    explicit Deadline(long long timeoutMs);

    void restart();
    bool passed() const;
    // Milliseconds left, or -1 when there is no deadline.
    long long leftMs() const;

private:
    long long m_timeoutMs;
    long long m_at;
};

// Pumps the event loop until `done()` holds, the deadline has passed, the user gives up
// (cancelWaits) or the application is ending, whichever comes first. `done` is checked before the
// first pump, so a condition that already holds returns at once without running any event. The
// deadline may be moved by the events that run meanwhile.
WaitEnd waitUntil(const std::function<bool()>& done, const Deadline& deadline);
WaitEnd waitUntil(const std::function<bool()>& done, long long timeoutMs);

// Lets the events that are already pending run, without waiting for more: for long work on
// this thread (packing, unpacking) that must keep the window alive between blocks.
void runPendingEvents();

// Handles pending events, waiting up to maxWaitMs for one to arrive first. The building block
// of waitUntil; call sites use waitUntil.
void pumpMessages(int maxWaitMs);

} // namespace vaultry
