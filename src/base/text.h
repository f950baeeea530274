#pragma once

// Text helpers shared by the parsers of outside input. Texts are 8-bit strings; nothing here
// depends on Qt, so fuzz targets can use it as it is.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaultry {

// The system's trimmed text: every leading and trailing character of code 0x00 to 0x20 removed.
inline std::string trimText(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    return std::string(text.substr(begin, end - begin));
}

inline std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of one hexadecimal digit, or -1.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The integer a text starts with: leading characters found in `blanks` skipped, an optional
// sign, then decimal digits up to the first other character. 0 without digits (`hasDigits`, when
// given, tells the two apart); a number beyond the int range stays at its end.
inline int leadingInteger(std::string_view text, std::string_view blanks,
                          bool* hasDigits = nullptr) {
    std::size_t i = 0;
    while (i < text.size() && blanks.find(text[i]) != std::string_view::npos)
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
    if (hasDigits != nullptr)
        *hasDigits = i > firstDigit;
    return static_cast<int>(negative ? -value : value);
}

// A count written in decimal digits only ("0" to "18446744073709551615"): no sign, no blank, no
// other character, and nothing that overflows 64 bits. Anything else is no count at all, so that
// a garbled size never passes for a wrong one.
inline std::optional<std::uint64_t> decimalCount(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace vaultry
