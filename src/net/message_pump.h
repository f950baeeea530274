#pragma once

// The one place where network code waits: blocking calls keep the Qt event loop turning
// while they wait, so timers, clicks and socket events are handled in the middle of them.
namespace vaultry {

// Handles pending events, waiting up to maxWaitMs for one to arrive first.
void pumpMessages(int maxWaitMs);

// True once the application asked to end; blocking calls then give up at once.
bool applicationTerminating();
void setApplicationTerminating(bool terminating);

// Milliseconds from a monotonic clock.
long long tickCountMs();

} // namespace vaultry
