/*
 * Checks how the directory list sorts and which records it turns into rows. Each case builds a
 * fresh list from fixed records, applies a sequence of column clicks through
 * dir_list::sortByColumn, and compares the captions read back in display order. Each column keeps
 * its own direction tag, and a click flips only that column's tag. Further tests cover unreadable
 * dates, oversized sizes, a selection kept across a sort, and records that get no row.
 */
#include "screens/dir_list.h"

#include <QTreeWidget>
#include <gtest/gtest.h>

#include <memory>

namespace {

// A list as the screens fill it, with names, sizes and dates that each order ranks differently.
std::unique_ptr<QTreeWidget> sampleList() {
    // No parent is given, so the unique_ptr is the list's only owner.
    std::unique_ptr<QTreeWidget> list(dir_list::create(nullptr, QStringLiteral("Files on Server")));
    // The third field is what the size column ranks by: 9, 100, 10, 1024 and 0. A text comparison
    // would put "9" after "100", so the expected orders only hold if the values are compared as
    // numbers.
    const std::vector<TUlvoFileInfo> records = {
        {"alpha.ulb", "9216", "9", "03/03/2014 04:30 am"},
        {"Beta.ulb", "102400", "100", "12/24/2012 06:00 pm"},
        {"gamma.ulb", "10240", "10", "03/03/2014 04:30 pm"},
        {"alp", "1048576", "1024", "03/03/2014 12:10 am"},
        {"_notes.ulb", "0", "0", "11/14/2013 05:59 pm"},
    };
    dir_list::addRows(list.get(), records);
    return list;
}

std::vector<std::string> order(const QTreeWidget& list) {
    return dir_list::captions(&list);
}

// `clicks` are column indexes sorted in turn on one fresh list, and `expected` is the caption
// order after the last click.
struct SortCase {
    const char* what;
    std::vector<int> clicks;
    std::vector<std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SortCase& c, std::ostream* os) {
    *os << c.what;
}

class DirListSortTest : public testing::TestWithParam<SortCase> {};

TEST_P(DirListSortTest, ClicksGiveTheOrder) {
    const SortCase& c = GetParam();
    auto list = sampleList();
    for (int column : c.clicks)
        dir_list::sortByColumn(list.get(), column);
    EXPECT_EQ(order(*list), c.expected) << c.what;
}

// Worked date case: 12:10 am reads as 00:10, so on 03/03/2014 alp (00:10) comes before alpha
// (04:30) and gamma (16:30). All three follow Beta (2012) and _notes (2013).
const SortCase kSortCases[] = {
    {"first click on the name: descending, letters folded to upper case (so _ sorts after z)",
     {0},
     {"_notes.ulb", "gamma.ulb", "Beta.ulb", "alpha.ulb", "alp"}},
    {"second click on the name: ascending, a prefix before the longer name",
     {0, 0},
     {"alp", "alpha.ulb", "Beta.ulb", "gamma.ulb", "_notes.ulb"}},
    {"first click on the size: largest first",
     {1},
     {"alp", "Beta.ulb", "gamma.ulb", "alpha.ulb", "_notes.ulb"}},
    {"second click on the size: smallest first, 9 KB before 10 KB before 100 KB",
     {1, 1},
     {"_notes.ulb", "alpha.ulb", "gamma.ulb", "Beta.ulb", "alp"}},
    {"first click on the date: oldest first, 12:10 am is just after midnight",
     {2},
     {"Beta.ulb", "_notes.ulb", "alp", "alpha.ulb", "gamma.ulb"}},
    {"second click on the date: newest first",
     {2, 2},
     {"gamma.ulb", "alpha.ulb", "alp", "_notes.ulb", "Beta.ulb"}},
    {"each column keeps its own direction",
     {0, 1, 0},
     {"alp", "alpha.ulb", "Beta.ulb", "gamma.ulb", "_notes.ulb"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DirListSortTest, testing::ValuesIn(kSortCases));

TEST(DirListSort, TagsStartAtOneAndFlipOnEveryClick) {
    auto list = sampleList();
    // A column that has never been clicked reports 1, and a click on column 2 leaves column 0's
    // tag alone.
    EXPECT_EQ(dir_list::columnTag(list.get(), 2), 1);
    dir_list::sortByColumn(list.get(), 2);
    EXPECT_EQ(dir_list::columnTag(list.get(), 2), -1);
    EXPECT_EQ(dir_list::columnTag(list.get(), 0), 1);
    dir_list::sortByColumn(list.get(), 2);
    EXPECT_EQ(dir_list::columnTag(list.get(), 2), 1);
}

TEST(DirListSort, UnreadableDatesSortAsOldestAndHugeSizesDoNotOverflow) {
    std::unique_ptr<QTreeWidget> list(dir_list::create(nullptr, QStringLiteral("Name")));
    // Month 13 makes c's date unreadable like b's, so after the date sort a, the only valid date,
    // comes last. The sizes exceed 64 bits, yet a must still rank above c by one unit.
    dir_list::addRows(list.get(), {{"a", "1", "99999999999999999999999", "01/01/2020 01:00 am"},
                                   {"b", "1", "5", "not a date"},
                                   {"c", "1", "99999999999999999999998", "13/01/2020 01:00 am"}});
    dir_list::sortByColumn(list.get(), 2);
    EXPECT_EQ(order(*list).back(), "a");
    dir_list::sortByColumn(list.get(), 1);
    EXPECT_EQ(order(*list), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(DirListSort, SelectionSurvivesASort) {
    auto list = sampleList();
    list->topLevelItem(1)->setSelected(true); // Beta.ulb
    // After this sort Beta.ulb is at index 2, not 1, so the check shows that the selection follows
    // the item rather than the row position.
    dir_list::sortByColumn(list.get(), 0);
    std::string caption;
    ASSERT_TRUE(dir_list::selectedCaption(list.get(), caption));
    EXPECT_EQ(caption, "Beta.ulb");
}

TEST(DirList, LimitFileAndDotEntriesGetNoRow) {
    std::unique_ptr<QTreeWidget> list(dir_list::create(nullptr, QStringLiteral("Name")));
    // Returns true because a .LIMIT record was among them; neither it nor "." produces a row.
    const bool limitSeen =
        dir_list::addRows(list.get(), {{".", "0", "0", "01/01/2020 01:00 am"},
                                       {".LIMIT", "3", "1", "01/01/2020 01:00 am"},
                                       {"x.ulb", "2048", "2", "01/01/2020 01:00 am"}});
    EXPECT_TRUE(limitSeen);
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("2 KB"));
    EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("01/01/2020 01:00 am"));
}

} // namespace
