/*
 * Counts backup rows plus any limit file, and allows sending while that count minus one is within
 * the limit.
 */
#include "storage/slot_check.h"

#include <algorithm>

TSlotCheck checkSlots(const std::vector<TUlvoFileInfo>& records, int limit, bool limitFileFound) {
    const long long backups = std::count_if(records.begin(), records.end(), isShownAsRow);
    const bool limitFile =
        limitFileFound || std::any_of(records.begin(), records.end(), isLimitFile);
    const long long n = backups + (limitFile ? 1 : 0);
    TSlotCheck check;
    check.Limit = limit;
    // E.g. limit 5, five backups and a limit file: n is 6, and 5 <= 5 allows it.
    check.UploadAllowed = n - 1 <= limit;
    return check;
}
