#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vaultry {

// File-name patterns as the archive step uses them: '*' any run of characters, '?' one
// character, everything else literal and case-sensitive. As on the platform the data comes
// from, a pattern ending in ".*" also matches a name without any dot, so "*.*" matches all.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// Splits a blank-separated list ("*.CDX *.cdx .OPS") into its patterns, as given.
std::vector<std::string> splitPatternList(std::string_view list);

// Splits an item list into items: blanks separate items, double quotes group an item that
// holds blanks and are themselves dropped.
std::vector<std::string> splitItemList(std::string_view list);

} // namespace vaultry
