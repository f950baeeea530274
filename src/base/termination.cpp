/*
 * Holds one process-wide flag, false at start, that waitUntil reads to give up.
 */
#include "base/termination.h"

namespace vaultry {

namespace {
bool g_terminating = false;
}

bool applicationTerminating() {
    return g_terminating;
}

void setApplicationTerminating(bool terminating) {
    g_terminating = terminating;
}

} // namespace vaultry
