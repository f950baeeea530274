#pragma once

namespace vaultry {

// Milliseconds from a monotonic clock; only differences mean anything.
long long tickCountMs();

} // namespace vaultry
