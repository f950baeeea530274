/*
 * Checks the archive code's name rules: how wildcard patterns match names, how pattern and item
 * lists split into parts, and when an entry name may be written below a destination. Each test
 * walks a table of inputs and expected answers.
 */
#include "archive/entry_name.h"
#include "archive/wildcard.h"

#include <gtest/gtest.h>

using namespace vaultry;

TEST(Wildcard, MatchesLikeTheExclusionListAndFilespecNeed) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Matching is case sensitive and '?' takes exactly one character. "*.*" also matches names
    // with no dot, and "data.*" matches plain "data" but not "database".
    const Case cases[] = {
        {"*.*", "data.dbf", true},
        {"*.*", "noext", true},
        {"*.*", ".OPS", true},
        {"*.cdx", "index.cdx", true},
        {"*.cdx", "index.CDX", false},
        {"*.cdx", "index.cdx.txt", false},
        {".OPS", ".OPS", true},
        {".OPS", "a.OPS", false},
        {".OPS", ".ops", false},
        {"*.ops", "a.b.ops", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"", "x", false},
        {"*a*b*c", "xaxbxxc", true},
        {"*a*b*c", "xaxbxxcx", false},
        {"data.*", "data", true},
        {"data.*", "database", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(Wildcard, ListsSplitOnBlanksAndQuotesGroup) {
    EXPECT_EQ(splitPatternList("*.CDX  *.cdx .OPS "),
              (std::vector<std::string>{"*.CDX", "*.cdx", ".OPS"}));
    EXPECT_EQ(splitItemList("\"/home/a b/*.*\""), std::vector<std::string>{"/home/a b/*.*"});
    EXPECT_EQ(splitItemList("/x/*.dbf \"/y z/*.*\""),
              (std::vector<std::string>{"/x/*.dbf", "/y z/*.*"}));
    // A pair of quotes with nothing between them gives no item at all, not one empty item.
    EXPECT_TRUE(splitItemList("  \"\" ").empty());
}

TEST(EntryName, OnlyRelativeNamesBelowTheDestinationPass) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"data.dbf", true}, {"sub/data.dbf", true}, {"sub/", true},
        {"..x/y..", true},  {"../x", false},        {"a/../../x", false},
        {"a/..", false},    {"..", false},          {"/etc/passwd", false},
        {"", false},        {"./x", false},         {"a//b", false},
        {"/", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(isSafeEntryName(c.name, why), c.safe) << c.name;
        // A reason is filled in exactly when a name is refused, so every refusal explains itself.
        EXPECT_EQ(why.empty(), c.safe) << c.name;
    }
    std::string why;
    // The string_view carries its length of 3, so the NUL byte reaches the check instead of ending
    // the name at "a", and the name must be refused.
    EXPECT_FALSE(isSafeEntryName(std::string_view("a\0b", 3), why));
}
