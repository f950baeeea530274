/*
 * splitReplyFields breaks a login reply into fields at commas or blanks, honours double quotes
 * with doubled quotes inside, stops at a NUL and drops blanks at the ends. readLoginReply then
 * judges the fields: exactly five are needed, or the verdict is BadData. A second field of exactly
 * CAN_CONNECT_YES, case included, makes the reply Accepted, and anything else makes it Refused.
 * Only an accepted reply carries credentials, which are the third and fourth fields passed through
 * TCrypt::Decode.
 */
#include "storage/crypt.h"
#include "storage/login_reply.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

// A trailing comma adds an empty field, but a comma followed only by blanks adds none, as in "a,b,
// ".
TEST(LoginReply, SplitsFieldsByTheCommaListRules) {
    struct Case {
        std::string body;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a b\tc\r\nd", {"a", "b", "c", "d"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,b,", {"a", "b", ""}},
        {"a,b, ", {"a", "b"}},
        {"a,b\r\n", {"a", "b"}},
        {"\r\n  a , b ", {"a", "b"}},
        {"\"x y\",\"say \"\"hi\"\"\",\"\"", {"x y", "say \"hi\"", ""}},
        {"\"open to the end, still", {"open to the end, still"}},
        {"a,b\0,c"s, {"a", "b"}},
        {"\xc3\xa9t\xc3\xa9,x", {"\xc3\xa9t\xc3\xa9", "x"}},
        {"", {}},
        {"  \r\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitReplyFields(c.body), c.fields) << c.body;
}

// A trailing comma makes a sixth, empty field and so BadData, while a trailing line end or
// anything after a NUL is dropped.
TEST(LoginReply, JudgesTheReplyAndDecodesTheCredentials) {
    const TCrypt crypt;
    struct Case {
        std::string body;
        TLoginVerdict verdict;
        const char* user;
        const char* password;
    } cases[] = {
        {"a,CAN_CONNECT_YES,abc,abc,b", TLoginVerdict::Accepted, "AA", "AA"},
        {"a,can_connect_yes,abc,abc,b", TLoginVerdict::Refused, "", ""},
        {"a CAN_CONNECT_YES abc abc b", TLoginVerdict::Accepted, "AA", "AA"},
        {"a,CAN_CONNECT_YES,abc,abc", TLoginVerdict::BadData, "", ""},
        {"a,CAN_CONNECT_YES,abc,abc,b,", TLoginVerdict::BadData, "", ""},
        {"a,CAN_CONNECT_YES,abc,abc,b\r\n", TLoginVerdict::Accepted, "AA", "AA"},
        {"", TLoginVerdict::BadData, "", ""},
        {"a,CAN_CONNECT_NO,-,-,0", TLoginVerdict::Refused, "", ""},
        {"a,,abc,abc,b", TLoginVerdict::Refused, "", ""},
        {"\"a\",\"CAN_CONNECT_YES\",\" !A! \",abc,\"b\"", TLoginVerdict::Accepted, "A_", "AA"},
        // A character outside the alphabet decodes like "!".
        {"a,CAN_CONNECT_YES,x-y,abc,b", TLoginVerdict::Accepted, "D!", "AA"},
        {"a,CAN_CONNECT_YES,abc,abc,b\0garbage,more"s, TLoginVerdict::Accepted, "AA", "AA"},
        {"a,CAN_CONNECT_YES,,abc,b", TLoginVerdict::Accepted, "", "AA"},
    };
    for (const auto& c : cases) {
        const TLoginReply reply = readLoginReply(c.body, crypt);
        EXPECT_EQ(reply.Verdict, c.verdict) << c.body;
        EXPECT_EQ(reply.StoreUser, c.user) << c.body;
        EXPECT_EQ(reply.StorePassword, c.password) << c.body;
    }
}
