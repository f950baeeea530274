/*
 * Runs CheckFileName on names of each kind inside a scratch work folder and judges it by its
 * answer, the warnings it shows and what it leaves on disk. Only a name with an inner space draws
 * a warning; other refusals are silent. A name that passes the earlier checks is tried as a file
 * in a "_filecheck" folder, which is gone afterwards unless the platform refused the name.
 */
#include "storage/check_file_name.h"

#include "support/box_recorder.h"
#include "support/work_dir.h"

#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using testing_support::UiRecorder;

struct NameCase {
    std::string name;
    bool accepted;
    bool spacesWarning;
    bool scratchLeft; // the platform refused the name: "_filecheck" stays behind
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class CheckFileNameCase : public testing::TestWithParam<NameCase> {};

TEST_P(CheckFileNameCase, AcceptsOnlyNamesTheFileSystemTakesAsTheyAre) {
    const NameCase& c = GetParam();
    testing_support::WorkDir work;
    UiRecorder ui;
    // A file one level up from the scratch folder that a path in the name could reach.
    std::ofstream(work.file("x")) << "keep";

    EXPECT_EQ(CheckFileName(c.name), c.accepted);

    const std::vector<QString> warnings = ui.texts(TBoxKind::Warning);
    const std::vector<QString> expected =
        c.spacesWarning ? std::vector<QString>{QStringLiteral("Filename cannot contain spaces.")}
                        : std::vector<QString>{};
    EXPECT_EQ(warnings, expected);
    EXPECT_EQ(ui.boxes().size(), expected.size());
    EXPECT_EQ(fs::exists(work.file("_filecheck")), c.scratchLeft);
    if (c.scratchLeft) {
        EXPECT_TRUE(fs::is_empty(work.file("_filecheck")));
    }
    std::ifstream kept(work.file("x"));
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
    // Only x may remain in the work folder, plus the empty _filecheck folder after a refused name.
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()),
              c.scratchLeft ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, CheckFileNameCase,
    testing::Values(NameCase{"backup.ulb", true, false, false},
                    NameCase{"  padded.ulb  ", true, false, false},
                    NameCase{"no-extension", true, false, false},
                    NameCase{"x", true, false, false}, // a file of that name elsewhere is no matter
                    NameCase{"two words.ulb", false, true, false},
                    NameCase{" two words ", false, true, false}, NameCase{"", false, false, false},
                    NameCase{"   ", false, false, false}, NameCase{".", false, false, false},
                    NameCase{"..", false, false, false}, NameCase{"../x", false, false, false},
                    NameCase{"a/b", false, false, false}, NameCase{"a\\b", false, false, false},
                    NameCase{"a\tb", false, false, false},
                    NameCase{std::string(300, 'n'), false, false, true}));

// An existing file of the tried name is neither overwritten nor removed, and the name is still
// accepted; a free name leaves no file behind.
TEST(CheckFileName, LeavesAnEarlierScratchFileAlone) {
    testing_support::WorkDir work;
    UiRecorder ui;
    fs::create_directory(work.file("_filecheck"));
    std::ofstream(work.file("_filecheck/taken.ulb")) << "data";
    EXPECT_TRUE(CheckFileName("taken.ulb"));
    EXPECT_EQ(fs::file_size(work.file("_filecheck/taken.ulb")), 4u);
    EXPECT_TRUE(CheckFileName("free.ulb"));
    EXPECT_FALSE(fs::exists(work.file("_filecheck/free.ulb")));
}

} // namespace
