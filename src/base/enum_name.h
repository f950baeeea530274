#pragma once

#include <cstddef>

namespace vaultry {

// The name of an enum value from a table in the enum's order, for traces; "?" outside it.
template <typename Enum, std::size_t N>
const char* enumName(const char* const (&names)[N], Enum value) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : "?";
}

} // namespace vaultry
