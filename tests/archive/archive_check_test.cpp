/*
 * Checks checkPackedArchive against an archive packed from a small folder, once unchanged and once
 * for each way it could fail to give the files back. Each case must produce the expected verdict
 * and a problem text containing an expected phrase. A last test shows that the read-back stops at
 * the first progress call that asks to cancel.
 */
#include "archive_sandbox.h"

#include "archive/archive_check.h"
#include "archive/wildcard.h"
#include "archive/zip.h"

#include <gtest/gtest.h>

using namespace archive_test;
using vaultry::ArchiveCheck;

namespace {

const std::string Password = "check me";

// Each fault damages the archive, the password, a source file or the surveyed item list, and
// always only one of them.
enum class Fault {
    None,
    FlippedDataByte,
    WrongPassword,
    NoPassword,
    Truncated,
    SourceReplaced,
    FileNotInArchive,
    NameChanged,
    SizeChanged
};

struct CheckCase {
    const char* label;
    Fault fault;
    ArchiveCheck want;
    // Must appear in the problem text. The empty phrase of the Sound case matches any text, since
    // find("") returns 0.
    const char* problemPart;
};

class CheckPacked : public ::testing::TestWithParam<CheckCase> {};

} // namespace

// The check after packing must catch every way the archive could fail to give the packed
// files back: bytes that do not decrypt or authenticate, a cut-off file, an entry list that
// differs from what was packed, and a name that does not lead back to the file it came from.
TEST_P(CheckPacked, FindsEveryFaultOfTheArchive) {
    const CheckCase& c = GetParam();
    Sandbox box;
    // The files are text-like, pseudo-random and tiny, so entries of different shapes are read
    // back.
    writeFile(box / "data" / "a.dbf", textLike(300000, 1));
    writeFile(box / "data" / "b.bin", pseudoRandomBytes(200000, 2));
    writeFile(box / "data" / "c.txt", "small");
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password);
    ASSERT_TRUE(fs::exists(box / "b.ulb"));

    // The folder is surveyed with the same pattern and excludes used for packing, to get the item
    // list the check compares against. With directoryNames off it holds the three files only.
    vaultry::SurveyRules rules;
    rules.itemList = "\"" + (box / "data").string() + "/*.*\"";
    rules.excludes = vaultry::splitPatternList(TfrmZip::ExcludeList);
    rules.directoryNames = false;
    rules.target = box / "b.ulb";
    vaultry::PackSurvey packed;
    std::string why;
    ASSERT_TRUE(vaultry::surveyFolder(rules, packed, why)) << why;
    ASSERT_EQ(packed.items.size(), 3u);

    std::string password = Password;
    std::string bytes = readFile(box / "b.ulb");
    switch (c.fault) {
    case Fault::None:
        break;
    case Fault::FlippedDataByte:
        // XOR with 0x01 changes one bit, so only decryption or authentication of that entry can
        // notice it.
        bytes[1000] = static_cast<char>(bytes[1000] ^ 0x01); // inside a.dbf's data
        writeFile(box / "b.ulb", bytes);
        break;
    case Fault::WrongPassword:
        password = "not it";
        break;
    case Fault::NoPassword:
        password.clear();
        break;
    case Fault::Truncated:
        // Keeping only the first half cuts off the end of the zip, where its central directory
        // lies, hence the "directory" phrase.
        writeFile(box / "b.ulb", bytes.substr(0, bytes.size() / 2));
        break;
    case Fault::SourceReplaced:
        // The new c.txt has the same name and content but is a different file, so the name no
        // longer leads back to the file that was packed.
        fs::rename(box / "data" / "c.txt", box / "data" / "c.old");
        writeFile(box / "data" / "c.txt", "small");
        break;
    case Fault::FileNotInArchive:
        // A copy of the last item under a new name makes four packed files against three entries
        // in the archive.
        packed.items.push_back(packed.items.back());
        packed.items.back().name = "d.txt";
        break;
    case Fault::NameChanged:
        // Only the case differs, and the check still reports the name under which the entry would
        // be restored.
        packed.items[1].name = "B.bin";
        break;
    case Fault::SizeChanged:
        packed.items[2].size += 1;
        break;
    }
    std::string problem;
    // The empty braces pass no progress callback.
    EXPECT_EQ(
        vaultry::checkPackedArchive((box / "b.ulb").string(), password, packed.items, {}, problem),
        c.want)
        << problem;
    EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Archive, CheckPacked,
    ::testing::Values(
        CheckCase{"Sound", Fault::None, ArchiveCheck::Sound, ""},
        CheckCase{"FlippedDataByte", Fault::FlippedDataByte, ArchiveCheck::Unsound,
                  "a.dbf does not read back"},
        CheckCase{"WrongPassword", Fault::WrongPassword, ArchiveCheck::Unsound,
                  "does not read back"},
        CheckCase{"NoPassword", Fault::NoPassword, ArchiveCheck::Unsound, "does not read back"},
        CheckCase{"Truncated", Fault::Truncated, ArchiveCheck::Unsound, "directory"},
        CheckCase{"SourceReplaced", Fault::SourceReplaced, ArchiveCheck::Unsound,
                  "does not lead back"},
        CheckCase{"FileNotInArchive", Fault::FileNotInArchive, ArchiveCheck::Unsound,
                  "3 entries for 4 packed files"},
        CheckCase{"NameChanged", Fault::NameChanged, ArchiveCheck::Unsound,
                  "would be restored as \"b.bin\""},
        CheckCase{"SizeChanged", Fault::SizeChanged, ArchiveCheck::Unsound, "another size"}),
    [](const auto& row) { return std::string(row.param.label); });

// Cancel is honoured while the archive is read back, as while it is written.
TEST(CheckPackedCancel, StopsWhenProgressAsks) {
    // The input is large enough to report progress during read-back, and the callback returns true
    // to ask for a stop. A single call shows that the check stops at the first request.
    Sandbox box;
    writeFile(box / "data" / "a.dbf", textLike(3000000, 1));
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", "");
    vaultry::SurveyRules rules;
    rules.itemList = "\"" + (box / "data").string() + "/*.*\"";
    rules.directoryNames = false;
    vaultry::PackSurvey packed;
    std::string why;
    ASSERT_TRUE(vaultry::surveyFolder(rules, packed, why));
    int calls = 0;
    EXPECT_EQ(vaultry::checkPackedArchive((box / "b.ulb").string(), "", packed.items,
                                          [&](const std::string&, int) {
                                              ++calls;
                                              return true;
                                          },
                                          why),
              ArchiveCheck::Stopped);
    EXPECT_EQ(calls, 1);
}
