#pragma once

// The two ways the archive steps put numbers into words: progress as a percentage and an
// errno as the system's own text.

#include <cstring>
#include <string>

namespace vaultry {

// How much of `whole` is done; nothing to do counts as all of it.
inline int percentOf(unsigned long long part, unsigned long long whole) {
    return whole == 0 ? 100 : static_cast<int>(part * 100 / whole);
}

inline std::string osError(int err) {
    return std::strerror(err);
}

} // namespace vaultry
