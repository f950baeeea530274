#pragma once

namespace vaultry {

// True once the application asked to end; every wait then gives up at once.
bool applicationTerminating();
void setApplicationTerminating(bool terminating);

} // namespace vaultry
