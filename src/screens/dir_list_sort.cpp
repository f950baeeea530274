#include "screens/dir_list_sort.h"

#include "storage/ulvoutils.h"

#include <cstdio>

namespace vaultry {

namespace {

unsigned char upperAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

int sign(long long v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Compares two runs of decimal digits as numbers without converting them, so no size text,
// however long, overflows.
int compareDigitRuns(std::string a, std::string b) {
    auto strip = [](std::string& s) {
        const auto first = s.find_first_not_of('0');
        s = first == std::string::npos ? std::string() : s.substr(first);
    };
    strip(a);
    strip(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

} // namespace

int compareNames(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char ca = upperAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = upperAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

long long dateSortKey(const std::string& date) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, used = 0;
    char half[3] = {};
    if (std::sscanf(date.c_str(), "%2d/%2d/%4d %2d:%2d %2s%n", &month, &day, &year, &hour, &minute,
                    half, &used) != 6 ||
        static_cast<std::size_t>(used) != date.size())
        return -1;
    const std::string ampm(half);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 1 || hour > 12 || minute < 0 ||
        minute > 59 || (ampm != "am" && ampm != "pm"))
        return -1;
    const int hour24 = (hour % 12) + (ampm == "pm" ? 12 : 0);
    return ((((static_cast<long long>(year) * 12 + month) * 31 + day) * 24 + hour24) * 60) + minute;
}

int compareRows(int column, int tag, const TDirRow& a, const TDirRow& b) {
    switch (column) {
    case 0:
        return -compareNames(a.name, b.name) * tag;
    case 1:
        return -compareDigitRuns(DigitsOnly(a.size), DigitsOnly(b.size)) * tag;
    case 2: {
        const long long ka = dateSortKey(a.date);
        const long long kb = dateSortKey(b.date);
        if (ka == kb)
            return 0;
        return ka > kb ? tag : -tag;
    }
    default:
        return 0;
    }
}

bool isSortColumn(int column) {
    return column >= 0 && column <= 2;
}

} // namespace vaultry
