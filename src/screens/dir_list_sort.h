#pragma once

#include <string>

// The three orders of the remote backup list. A column's tag starts at 1 and flips sign after
// every click on that column: the first click on the name or the size sorts descending, the
// first click on the date sorts oldest first. Free of Qt so the orders can be checked as tables.
namespace vaultry {

struct TDirRow {
    std::string name; // caption: the remote file name
    std::string size; // "N KB"
    std::string date; // "mm/dd/yyyy hh:mm am/pm"
};

// Name comparison: letters a to z folded to upper case, then by character code; a text that
// is the start of a longer one comes first. Negative, zero or positive.
int compareNames(const std::string& a, const std::string& b);

// Minutes since year 0 of a date text "mm/dd/yyyy hh:mm am/pm"; -1 when the text is not one.
long long dateSortKey(const std::string& date);

// Negative when a sorts before b for a click on column with tag (1 or -1); 0 for columns that
// do not sort. Dates that cannot be read sort as older than any readable date; sizes compare as
// whole numbers of any length.
int compareRows(int column, int tag, const TDirRow& a, const TDirRow& b);

// What a row is sorted by, worked out once per row so that a sort of n rows reads each text
// once rather than at every one of its n log n comparisons.
struct TDirSortKey {
    std::string name;    // letters a to z folded to upper case
    std::string digits;  // the size's digits without leading zeros
    long long date = -1; // dateSortKey
};

// The key of one row for a click on column: only that column's text is read.
TDirSortKey sortKey(int column, const TDirRow& row);

// compareRows on keys made by sortKey.
int compareKeys(int column, int tag, const TDirSortKey& a, const TDirSortKey& b);

// Whether a click on column sorts at all (only the first three columns do).
bool isSortColumn(int column);

} // namespace vaultry
