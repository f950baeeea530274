#pragma once

#include <string>

namespace vaultry {

// Anything that becomes part of an FTP command line must not be able to end it early.
inline bool holdsControlCharacters(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace vaultry
