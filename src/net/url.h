#pragma once

#include <string>

namespace vaultry {

// The pieces of a URL as the HTTP client uses them. Empty means "not given".
struct TUrlParts {
    std::string Proto;
    std::string User;
    std::string Pass;
    std::string Host;
    std::string Port;
    std::string Path; // path and query, exactly as written

    bool operator==(const TUrlParts&) const = default;
};

// Splits url into parts. A URL starting with "./" or "../" is resolved against parts.Path and
// changes nothing else; any other URL replaces every field.
void ParseURL(const std::string& url, TUrlParts& parts);

// True when text holds a byte below 0x20 or DEL: such text must never reach a request line.
bool hasControlChar(const std::string& text);

// Applies the value of a Location header to the current target. Returns false, changing
// nothing, when the value cannot be followed safely (control bytes). On success target is the
// new target and location the URL to fetch next.
bool applyLocation(const std::string& value, TUrlParts& target, std::string& location);

// proto "://" host [":" port] path; the port only when it is not the protocol's default.
std::string composeLocation(const TUrlParts& target);

// Port "80", protocol "http" and path "/" where the URL gave none.
void applyUrlDefaults(TUrlParts& target);

} // namespace vaultry
