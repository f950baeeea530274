#pragma once

#include <string>

// The slot limit when the account has no limit file.
constexpr int kDefaultSlotLimit = 12;

// The storage limit as ".limit" states it: leading white space, an optional sign, decimal
// digits up to the first other character; 0 without digits.
int parseLimit(const std::string& text);

// What one read of the limit file gave.
struct TLimitRead {
    int Limit = kDefaultSlotLimit; // the number of backups the account may keep
    bool Found = false;            // the limit is the account's: from ".limit" now or earlier
    bool Unreadable = false;       // ".limit" is there but could not be read this time
};
