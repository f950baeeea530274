// Splits arbitrary URLs and applies arbitrary Location values to the result.
#include "net/url.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // url NUL previous-path NUL location
    const auto first = input.find('\0');
    const std::string url = input.substr(0, first);
    std::string previous;
    std::string location;
    if (first != std::string::npos) {
        const auto second = input.find('\0', first + 1);
        previous = input.substr(first + 1, second - first - 1);
        if (second != std::string::npos)
            location = input.substr(second + 1);
    }
    vaultry::TUrlParts parts;
    parts.Path = previous;
    vaultry::ParseURL(url, parts);
    vaultry::applyUrlDefaults(parts);
    if (parts.Port.empty() || parts.Path.empty() || parts.Proto.empty())
        __builtin_trap();
    const std::string before = parts.Path;
    std::string next;
    if (vaultry::applyLocation(location, parts, next)) {
        if (vaultry::hasControlChar(location))
            __builtin_trap();
        // What is followed must split back into the same target, as the relocation re-splits
        // it (for plain host names and numeric ports).
        const bool plainHost = !parts.Host.empty() &&
                               parts.Host.find_first_not_of(
                                   "abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos;
        const bool numericPort = parts.Port.find_first_not_of("0123456789") == std::string::npos;
        if (plainHost && numericPort && parts.Path.find('#') == std::string::npos) {
            vaultry::TUrlParts again;
            vaultry::ParseURL(next, again);
            vaultry::applyUrlDefaults(again);
            if (again.Host != parts.Host || again.Port != parts.Port || again.Path != parts.Path ||
                again.Proto != parts.Proto)
                __builtin_trap();
        }
    } else if (parts.Path != before) {
        __builtin_trap();
    }
    return 0;
}
