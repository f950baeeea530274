/*
 * Turns one column of a backup-list row into a sort key and compares two keys for a click on that
 * column. sortKey reads only the clicked column's text into a TDirSortKey, compareKeys gives a
 * negative, zero or positive result scaled by the column's tag, and compareRows chains the two for
 * single comparisons. Names fold a to z to upper case, sizes compare as runs of digits without
 * being converted, and dates become a single integer that keeps their order.
 */
#include "screens/dir_list_sort.h"

#include "storage/ulvoutils.h"

#include <cstdio>

namespace vaultry {

namespace {

unsigned char upperAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

std::string folded(std::string s) {
    for (char& c : s)
        c = static_cast<char>(upperAscii(static_cast<unsigned char>(c)));
    return s;
}

int sign(long long v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Leading zeros dropped, so that two runs of digits compare as numbers by length first and then
// character by character, without converting them: no size text, however long, overflows.
std::string stripZeros(const std::string& s) {
    const auto first = s.find_first_not_of('0');
    // An all-zero or empty run becomes the empty string, which sorts below every other size.
    return first == std::string::npos ? std::string() : s.substr(first);
}

int compareDigitRuns(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

} // namespace

int compareNames(const std::string& a, const std::string& b) {
    // std::string compares characters as unsigned codes, and a prefix first.
    return sign(folded(a).compare(folded(b)));
}

long long dateSortKey(const std::string& date) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, used = 0;
    char half[3] = {};
    // Exactly six fields must be read, and %n (not counted in the result) must reach the end of
    // the text, so anything trailing such as "03/04/2021 1:05 pm x" gives -1.
    if (std::sscanf(date.c_str(), "%2d/%2d/%4d %2d:%2d %2s%n", &month, &day, &year, &hour, &minute,
                    half, &used) != 6 ||
        static_cast<std::size_t>(used) != date.size())
        return -1;
    const std::string ampm(half);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 1 || hour > 12 || minute < 0 ||
        minute > 59 || (ampm != "am" && ampm != "pm"))
        return -1;
    // 12 am becomes 0, 12 pm stays 12, and 1 pm becomes 13.
    const int hour24 = (hour % 12) + (ampm == "pm" ? 12 : 0);
    // Each slot is sized to its field's range (12 months, 31 days), so the key is order-preserving
    // for valid dates even where a month has fewer days.
    return ((((static_cast<long long>(year) * 12 + month) * 31 + day) * 24 + hour24) * 60) + minute;
}

TDirSortKey sortKey(int column, const TDirRow& row) {
    TDirSortKey key;
    if (column == 0)
        key.name = folded(row.name);
    else if (column == 1)
        key.digits = stripZeros(DigitsOnly(row.size));
    else if (column == 2)
        key.date = dateSortKey(row.date);
    return key;
}

int compareKeys(int column, int tag, const TDirSortKey& a, const TDirSortKey& b) {
    switch (column) {
    case 0:
        // With tag 1 the comparison is negated, so greater names come first (descending); tag -1
        // gives ascending.
        return -sign(a.name.compare(b.name)) * tag;
    case 1:
        return -compareDigitRuns(a.digits, b.digits) * tag;
    case 2:
        if (a.date == b.date)
            return 0;
        // With tag 1 the earlier date comes first, and an unreadable date (-1) comes before every
        // readable one.
        return a.date > b.date ? tag : -tag;
    default:
        return 0;
    }
}

int compareRows(int column, int tag, const TDirRow& a, const TDirRow& b) {
    return compareKeys(column, tag, sortKey(column, a), sortKey(column, b));
}

bool isSortColumn(int column) {
    return column >= 0 && column <= 2;
}

} // namespace vaultry
