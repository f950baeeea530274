/*
 * Tests checkSlots, which decides from a directory listing and a limit whether another backup may
 * be uploaded. A helper builds the listing in one of three styles, with or without the limit file
 * and the . and .. entries, plus one directory and a chosen number of backup files. Every case
 * expects the same answer whatever the style, so the count must not be swayed by those extra
 * entries.
 */
#include "storage/slot_check.h"

#include <gtest/gtest.h>

namespace {

// How the account's directory is listed.
enum class Shows {
    backupsOnly,      // dot files hidden (proftpd, pure-ftpd, vsftpd as shipped)
    limitFile,        // dot files without "." and ".." (vsftpd force_dot_files, pyftpdlib)
    limitFileAndDots, // dot files with "." and ".." (proftpd -la, pure-ftpd -D)
};

struct SlotCase {
    const char* label;
    Shows shows;
    bool limitFileFound; // the limit file was fetched
    int limit;
    int backups;
    bool allowed;
};

// Lets gtest name each case by its label.
void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << c.label;
}

// Only the .ulb records are backups; the directory and the dot entries are extra records the count
// must leave out.
std::vector<TUlvoFileInfo> listing(Shows shows, int backups) {
    std::vector<TUlvoFileInfo> records;
    if (shows == Shows::limitFileAndDots) {
        records.push_back({".", "4096", "4", "", TEntryKind::Directory});
        records.push_back({"..", "4096", "4", "", TEntryKind::Directory});
    }
    if (shows != Shows::backupsOnly)
        records.push_back({".limit", "2", "1", ""});
    records.push_back({"archive", "4096", "4", "", TEntryKind::Directory});
    for (int i = 0; i < backups; ++i)
        records.push_back({"b" + std::to_string(i) + ".ulb", "10", "1", ""});
    return records;
}

class SlotCheck : public testing::TestWithParam<SlotCase> {};

// The same account gives the same answer however its server lists it.
TEST_P(SlotCheck, SameAnswerWhateverTheListingShows) {
    const SlotCase& c = GetParam();
    // Limit is passed through unchanged in every case, so only UploadAllowed depends on the
    // listing.
    const TSlotCheck slotCheck = checkSlots(listing(c.shows, c.backups), c.limit, c.limitFileFound);
    EXPECT_EQ(slotCheck.Limit, c.limit);
    EXPECT_EQ(slotCheck.UploadAllowed, c.allowed);
}

// With a fetched limit file, uploading stays allowed while the backups number at most the limit: 5
// allows five and refuses six, and 0 allows none. With no limit file, one more is allowed, so 12
// passes thirteen and refuses fourteen. A limit file that is listed but could not be fetched still
// counts, so thirteen are refused.
const SlotCase kCases[] = {
    {"limit file listed, limit 5, four backups", Shows::limitFile, true, 5, 4, true},
    {"limit file listed, limit 5, five backups", Shows::limitFile, true, 5, 5, true},
    {"limit file listed, limit 5, six backups", Shows::limitFile, true, 5, 6, false},
    {"dots listed, limit 5, four backups", Shows::limitFileAndDots, true, 5, 4, true},
    {"dots listed, limit 5, five backups", Shows::limitFileAndDots, true, 5, 5, true},
    {"dots listed, limit 5, six backups", Shows::limitFileAndDots, true, 5, 6, false},
    {"limit file hidden, limit 5, five backups", Shows::backupsOnly, true, 5, 5, true},
    {"limit file hidden, limit 5, six backups", Shows::backupsOnly, true, 5, 6, false},
    {"listed but unreadable: 12, the file still counts", Shows::limitFile, false, 12, 13, false},
    {"no limit file: 12, thirteen backups", Shows::backupsOnly, false, 12, 13, true},
    {"no limit file: 12, fourteen backups", Shows::backupsOnly, false, 12, 14, false},
    {"limit 0, no backups", Shows::limitFile, true, 0, 0, true},
    {"limit 0, one backup", Shows::limitFile, true, 0, 1, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SlotCheck, testing::ValuesIn(kCases));

} // namespace
