/*
 * parseLimit takes the first integer after leading blanks, with an optional sign directly before
 * it. Text without one gives 0, and a number too large stops at INT_MAX.
 */
#include "storage/storage_limit.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ParseLimit, LeadingNumberOfTheLimitFile) {
    const std::pair<const char*, int> cases[] = {
        {"20", 20}, {"20\n", 20}, {"20\r\n", 20}, {"  \t\r\n 7 slots", 7},
        {"+4", 4},  {"-3", -3},   {"abc", 0},     {"", 0},
        {"- 5", 0}, {"5 6", 5},   {"0012", 12},   {"99999999999999", INT_MAX},
    };
    for (const auto& [text, limit] : cases)
        EXPECT_EQ(parseLimit(text), limit) << '"' << text << '"';
}

} // namespace
