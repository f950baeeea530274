/*
 * Tests how the storage utilities turn an FTP LIST reply into records and the helpers used on
 * those records. A table of single lines pins parseListingLine. Fields are taken from the end of
 * the line, and the size is kept as text with a leading blank and as KB rounded up. Dates are
 * shown six hours earlier in a month/day/year 12-hour form, and a line with no year gets one from
 * the TListingToday passed in. Fixture listings from four servers must all give the same records,
 * and isShownAsRow decides which of those appear as rows.
 */
#include "storage/ulvoutils.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// When parses is false the expected fields stay at their empty defaults and are never compared.
struct LineCase {
    const char* label;
    std::string line;
    TListingToday today;
    bool parses;
    std::string fileName = "";
    const char* sizeText = "";
    const char* sizeKB = "";
    const char* dateText = "";
};

// gtest prints a failing parameter through PrintTo, so a case is named by its label.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.label;
}

// Today is taken as year 2014, month 5. Undated lines in a month after May belong to 2013, and
// those in May or earlier belong to 2014.
constexpr TListingToday may2014{2014, 5};

// Worked numbers from the table. KB rounds up: 524289 bytes is 512 KB and one byte, giving 513,
// and 5000000000 / 1024 = 4882812.5 gives 4882813. Times move six hours back: Mar 03 10:30 becomes
// 04:30 am, and a year-form entry, read as midnight, becomes 06:00 pm on the day before. That
// shift is why Jan 1 0001 is refused.
const LineCase lineCases[] = {
    // The worked examples, read against a day in May 2014.
    {"recent file this year", "-rw-r--r--   1 user group 1048576 Mar 03 10:30 backup1.ulb", may2014,
     true, "backup1.ulb", " 1048576", "1024", "03/03/2014 04:30 am"},
    {"year form at midnight", "-rw-r--r--   1 user group 2048 Dec 25  2012 old.ulb", may2014, true,
     "old.ulb", " 2048", "2", "12/24/2012 06:00 pm"},
    {"month after today's is last year", "-rw-r--r--   1 user group 524289 Jun  1 08:05 j.ulb",
     may2014, true, "j.ulb", " 524289", "513", "06/01/2013 02:05 am"},
    {"late evening", "-rw-r--r--   1 user group 1 Nov 14 23:59 n.ulb", may2014, true, "n.ulb", " 1",
     "1", "11/14/2013 05:59 pm"},
    {"today's month is this year", "-rw-r--r--   1 user group 1 May 10 12:00 m.ulb", may2014, true,
     "m.ulb", " 1", "1", "05/10/2014 06:00 am"},
    {"six in the evening is noon", "-rw-r--r-- 1 u g 1 May 10 18:00 a", may2014, true, "a", " 1",
     "1", "05/10/2014 12:00 pm"},
    {"six in the morning is midnight", "-rw-r--r-- 1 u g 1 May 10 06:00 a", may2014, true, "a",
     " 1", "1", "05/10/2014 12:00 am"},
    {"new year's morning falls into the old year",
     "-rw-r--r-- 1 u g 1 Jan  1 03:00 a",
     {2015, 1},
     true,
     "a",
     " 1",
     "1",
     "12/31/2014 09:00 pm"},
    {"leap day", "-rw-r--r-- 1 u g 1 Feb 29  2016 a", may2014, true, "a", " 1", "1",
     "02/28/2016 06:00 pm"},
    {"unknown month is December", "-rw-r--r-- 1 u g 1 Foo  5  2013 a", may2014, true, "a", " 1",
     "1", "12/04/2013 06:00 pm"},
    {"month names are case-sensitive", "-rw-r--r-- 1 u g 1 mar  5  2013 a", may2014, true, "a",
     " 1", "1", "12/04/2013 06:00 pm"},
    {"dot file", "-rw-r--r-- 1 u g 3 May 10 12:00 .limit", may2014, true, ".limit", " 3", "1",
     "05/10/2014 06:00 am"},
    {"empty file", "-rw-r--r-- 1 u g 0 May 10 12:00 e", may2014, true, "e", " 0", "0",
     "05/10/2014 06:00 am"},
    {"exactly one KB", "-rw-r--r-- 1 u g 1024 May 10 12:00 e", may2014, true, "e", " 1024", "1",
     "05/10/2014 06:00 am"},
    {"over 4 GiB", "-rw-r--r-- 1 u g 5000000000 May 10 12:00 big", may2014, true, "big",
     " 5000000000", "4882813", "05/10/2014 06:00 am"},
    {"largest 64-bit size", "-rw-r--r-- 1 u g 18446744073709551615 May 10 12:00 huge", may2014,
     true, "huge", " 18446744073709551615", "18014398509481984", "05/10/2014 06:00 am"},
    {"name over 99 characters", "-rw-r--r-- 1 u g 7 May 10 12:00 " + std::string(150, 'n'), may2014,
     true, std::string(150, 'n'), " 7", "1", "05/10/2014 06:00 am"},
    {"trailing CR is not part of the name", "-rw-r--r-- 1 u g 7 May 10 12:00 a.ulb\r", may2014,
     true, "a.ulb", " 7", "1", "05/10/2014 06:00 am"},
    // Owners as numbers and wider padding (pure-ftpd), a link named by its own name.
    {"numeric owner, wide padding",
     "-rw-r--r--    1 2001       2001         21172271 Dec 13 02:14 xs1.ulb", may2014, true,
     "xs1.ulb", " 21172271", "20677", "12/12/2013 08:14 pm"},
    {"symbolic link", "lrwxrwxrwx   1 u g 7 May 10 12:00 link.ulb -> b1.ulb", may2014, true,
     "link.ulb", " 7", "1", "05/10/2014 06:00 am"},

    // Lines from which no record can be formed are skipped.
    {"total line", "total 1564", may2014, false},
    {"blank line", "", may2014, false},
    {"blanks only", "     ", may2014, false},
    {"name with a blank", "-rw-r--r-- 1 u g 10 May 10 12:00 with blank.ulb", may2014, false},
    {"name with a tab", "-rw-r--r-- 1 u g 10 May 10 12:00 a\tb", may2014, false},
    {"no size", "May 10 12:00 a", may2014, false},
    {"size not a number", "-rw-r--r-- 1 u g 1O24 May 10 12:00 a", may2014, false},
    {"size beyond 64 bits", "-rw-r--r-- 1 u g 18446744073709551616 May 10 12:00 a", may2014, false},
    {"day 31 in a 30-day month", "-rw-r--r-- 1 u g 1 Apr 31  2013 a", may2014, false},
    {"Feb 29 outside a leap year", "-rw-r--r-- 1 u g 1 Feb 29  2015 a", may2014, false},
    {"day 0", "-rw-r--r-- 1 u g 1 Apr  0  2013 a", may2014, false},
    {"hour 24", "-rw-r--r-- 1 u g 1 Apr  3 24:00 a", may2014, false},
    {"minute 60", "-rw-r--r-- 1 u g 1 Apr  3 10:60 a", may2014, false},
    {"time without minutes", "-rw-r--r-- 1 u g 1 Apr  3 10: a", may2014, false},
    {"year 0000", "-rw-r--r-- 1 u g 1 Apr  3  0000 a", may2014, false},
    {"year form not four digits", "-rw-r--r-- 1 u g 1 Apr  3  14 a", may2014, false},
    {"before the first day of year 1", "-rw-r--r-- 1 u g 1 Jan  1  0001 a", may2014, false},
};

class ListingLine : public testing::TestWithParam<LineCase> {};

TEST_P(ListingLine, ParsesFromTheEnd) {
    const LineCase& c = GetParam();
    // parseListingLine returns an empty optional for any line it refuses. The ASSERT stops the
    // case before fields are read when parsing differs from what the table expects.
    const auto record = parseListingLine(c.line, c.today);
    ASSERT_EQ(record.has_value(), c.parses);
    if (!record)
        return;
    EXPECT_EQ(record->FileName, c.fileName);
    EXPECT_EQ(record->SizeText, c.sizeText);
    EXPECT_EQ(record->SizeKB, c.sizeKB);
    EXPECT_EQ(record->DateText, c.dateText);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListingLine, testing::ValuesIn(lineCases));

std::string readFixture(const std::string& name) {
    // The fixture is read whole in binary mode, so its line ends reach parseListing unchanged. A
    // missing file yields an empty string, which the test reports.
    std::ifstream in(std::string(VAULTRY_FIXTURE_DIR) + "/listings/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Row keeps only the fields compared across servers. The defaulted == lets EXPECT_EQ compare
// whole vectors of rows.
struct Row {
    std::string fileName, sizeKB, dateText;
    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.fileName << " | " << r.sizeKB << " | " << r.dateText;
}

// Every fixture lists the same directory; "with blank.ulb" is lost to its blank.
const std::vector<Row> fixtureRows = {
    {".limit", "1", "12/12/2026 07:28 am"},        {"backup1.ulb", "1024", "12/12/2026 07:28 am"},
    {"big.ulb", "4882813", "12/12/2026 07:28 am"}, {"empty.ulb", "0", "12/12/2026 07:28 am"},
    {"old.ulb", "2", "12/24/2012 06:00 pm"},       {"recent.ulb", "513", "12/10/2026 02:05 am"},
    {"sub", "4", "03/03/2023 06:00 pm"},
};

class ServerListing : public testing::TestWithParam<const char*> {};

TEST_P(ServerListing, GivesEveryFileButTheOneWithABlank) {
    const std::string text = readFixture(GetParam());
    ASSERT_FALSE(text.empty()) << "fixture missing";
    std::vector<Row> expected = fixtureRows;
    // proftpd and pure-ftpd, set to list dot files, list "." and ".." with them.
    if (std::string(GetParam()) == "pure-ftpd.txt" || std::string(GetParam()) == "proftpd.txt") {
        expected.insert(expected.begin(),
                        {{".", "4", "12/12/2026 07:28 am"}, {"..", "4", "03/03/2023 06:00 pm"}});
    }
    std::vector<Row> got;
    std::vector<std::string> shown;
    // The listing is read with today as December 2026. isShownAsRow then drops ".", "..", ".limit"
    // and the folder "sub".
    for (const auto& r : parseListing(text, {2026, 12})) {
        got.push_back({r.FileName, r.SizeKB, r.DateText});
        if (isShownAsRow(r))
            shown.push_back(r.FileName);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(shown, (std::vector<std::string>{"backup1.ulb", "big.ulb", "empty.ulb", "old.ulb",
                                               "recent.ulb"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerListing,
                         testing::Values("pyftpdlib.txt", "vsftpd.txt", "proftpd.txt",
                                         "pure-ftpd.txt"));

TEST(ParseListing, LineEndsAndTheYearOfRecentFiles) {
    const std::string line = "-rw-r--r-- 1 u g 1 Dec 12 13:28 ";
    // The text mixes a total line, CRLF, a blank line, a bare LF, a lone CR and a last line with
    // no end. The four file lines must still come out as a, b, c and d.
    const std::string text = "total 3\r\n" + line + "a\r\n\r\n" + line + "b\n" + line + "c\r" +
                             line + "d"; // no line end after the last
    std::vector<std::string> names;
    std::vector<std::string> dates;
    for (const auto& r : parseListing(text, {2026, 11})) {
        names.push_back(r.FileName);
        dates.push_back(r.DateText);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
    // December lies after November: last year's.
    EXPECT_EQ(dates.front(), "12/12/2025 07:28 am");
    EXPECT_TRUE(parseListing("", {2026, 11}).empty());
}

TEST(MonthNumber, TableAndFallback) {
    const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        char expected[3];
        // A buffer of three chars holds the two digits and the terminator, so expected runs from
        // "01" to "12".
        std::snprintf(expected, sizeof expected, "%02d", i + 1);
        EXPECT_EQ(MonthNumber(names[i]), expected);
    }
    // Any text other than the exact three-letter name, including lower case, longer text or a
    // leading blank, falls back to "12".
    for (const char* other : {"", "jan", "JAN", "Janu", " Jan"})
        EXPECT_EQ(MonthNumber(other), "12") << other;
}

TEST(ShownAsRow, HidesDotEntriesFoldersAndTheLimitFileInAnyCase) {
    const struct {
        const char* name;
        bool shown;
    } cases[] = {{".", false},       {"..", false},        {".limit", false}, {".LIMIT", false},
                 {".Limit", false},  {"backup.ulb", true}, {".limits", true}, {"...", true},
                 {".profile", true}, {"limit", true}};
    // Only ".", ".." and ".limit" in any letter case are hidden by name. ".limits", "..." and
    // other dot files stay visible.
    for (const auto& c : cases)
        EXPECT_EQ(isShownAsRow({c.name, "", "", ""}), c.shown) << c.name;
    // A folder is no backup, whatever its name; a link may lead to one.
    EXPECT_FALSE(isShownAsRow({"backup.ulb", "", "", "", TEntryKind::Directory}));
    EXPECT_TRUE(isShownAsRow({"backup.ulb", "", "", "", TEntryKind::Link}));
}

TEST(DigitsOnly, KeepsDecimalDigits) {
    const std::pair<const char*, const char*> cases[] = {
        {"1024 KB", "1024"},       {"1,024 KB", "1024"}, {"  7 KB  ", "7"}, {"KB", ""}, {"", ""},
        {"4882813 KB", "4882813"}, {"1 2 3", "123"}};
    // Every non-digit is dropped, including separators and blanks inside the number: "1 2 3" gives
    // "123".
    for (const auto& [text, digits] : cases)
        EXPECT_EQ(DigitsOnly(text), digits) << text;
}

TEST(FindItem, TrimmedNameIgnoringCaseOfLatinLetters) {
    const std::vector<std::string> captions = {"backup1.ulb", "Backup2.ULB", "x", "x",
                                               "\xc3\xa4.ulb"};
    const std::pair<const char*, int> cases[] = {
        {"backup1.ulb", 0}, {"BACKUP1.ULB ", 0},  {" backup2.ulb", 1}, {"x", 2}, {"backup1", -1},
        {"", -1},           {"\xc3\x84.ulb", -1}, {"\xc3\xa4.ULB", 4}};
    // FindItem trims the name, compares it with each caption ignoring ASCII case, and returns the
    // first match or -1. The duplicate "x" gives 2. Non-ASCII bytes must match exactly, so "Ä"
    // does not find "ä".
    for (const auto& [name, index] : cases)
        EXPECT_EQ(FindItem(captions, name), index) << name;
    EXPECT_EQ(FindItem({" x"}, "x"), -1) << "captions are not trimmed";
    EXPECT_EQ(FindItem({}, "x"), -1);
}

TEST(PlainFileName, RefusesPathsDotsAndControlCharacters) {
    const std::pair<std::string, bool> cases[] = {
        {"backup.ulb", true}, {"a b", true},
        {".limit", true},     {"...", true},
        {"", false},          {".", false},
        {"..", false},        {"a/b", false},
        {"/etc", false},      {"a\\b", false},
        {"a\tb", false},      {"a\rb", false},
        {"a\nb", false},      {std::string("a\0b", 3), false},
        {"a\x7f", false},     {"caf\xc3\xa9", true}};
    // A name is refused when it is empty, "." or "..", holds a slash or backslash, or holds a
    // control byte including NUL or DEL. Blanks, other dot names and UTF-8 bytes are allowed.
    for (const auto& [name, plain] : cases)
        EXPECT_EQ(isPlainFileName(name), plain) << name;
}

TEST(LocalFileSize, SixtyFourBitSizesAndUnknown) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString();
    { std::ofstream(root + "/empty"); }
    { std::ofstream(root + "/ten") << "0123456789"; }
    {
        std::ofstream created(root + "/big");
        // truncate grows the file to 5000000000 bytes without writing them, a size that does not
        // fit in 32 bits.
        ASSERT_EQ(::truncate((root + "/big").c_str(), 5000000000LL), 0);
    }
    EXPECT_EQ(LocalFileSize(root + "/empty"), 0u);
    EXPECT_EQ(LocalFileSize(root + "/ten"), 10u);
    EXPECT_EQ(LocalFileSize(root + "/big"), 5000000000u);
    EXPECT_EQ(LocalFileSize(root + "/missing"), std::nullopt);
    // LocalFileSize gives nullopt both for a path that does not exist and for a directory.
    EXPECT_EQ(LocalFileSize(root), std::nullopt) << "a directory has no size";
}

} // namespace
