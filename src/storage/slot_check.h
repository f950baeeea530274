#pragma once

#include "storage/storage_limit.h"
#include "storage/ulvoutils.h"

#include <string>
#include <vector>

// What the backup screen shows after its slot check.
struct TSlotCheck {
    int Limit = kDefaultSlotLimit; // shown as the account's slot limit
    bool UploadAllowed = true;
    bool LimitKnown = true; // false: the limit file could not be read and no earlier read is known
    // Old copies of the program's own that were redundant and have been deleted from the server
    // by the check: their rows go.
    std::vector<std::string> Removed;
};

// Sending is blocked when n - 1 > limit, where n counts the listed backups plus the limit file
// when the account has one (listed or not): with a limit of 5, four or five backups leave room
// and six do not; without a limit file (12), thirteen still do. Counting the file whether or
// not it was listed gives a server that hides dot files the same answer as one that shows
// them; ".", ".." and directories never count.
TSlotCheck checkSlots(const std::vector<TUlvoFileInfo>& records, int limit, bool limitFileFound);
