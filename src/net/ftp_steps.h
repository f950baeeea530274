#pragma once

#include "net/ftp_client.h"

#include <cstdint>
#include <string>

// Small rules shared by the files of TFtpClient.
namespace vaultry::ftp_detail {

inline std::uint32_t bit(TFtpFct fct) {
    return 1u << static_cast<unsigned>(fct);
}

// Anything that becomes part of a command line must not be able to end it early.
inline bool holdsControlCharacters(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace vaultry::ftp_detail
