#include "archive_sandbox.h"

#include "archive/file_descriptor.h"
#include "archive/zip_writer.h"
#include "support/box_recorder.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace archive_test;

namespace {

const std::string Password = "names pass";

// Stored name -> general-purpose flags, from the central directory.
std::map<std::string, uint16_t> storedNames(const std::string& zip) {
    std::map<std::string, uint16_t> out;
    for (size_t at : centralRecordOffsets(zip))
        out[zip.substr(at + 46, le16(zip, at + 28))] = le16(zip, at + 8);
    return out;
}

struct NameCase {
    const char* label;
    std::vector<std::string> names; // files side by side in one data folder
    bool utf8Flag;                  // what the first name must say about itself
};

class NameRoundTrip : public ::testing::TestWithParam<NameCase> {};

} // namespace

// Whatever bytes a Linux file name holds, the backup keeps them and the restore gives them
// back unchanged: no character-set conversion, no Unicode composition, and a backslash is a
// character, not a separator. Only well-formed UTF-8 is flagged as such.
TEST_P(NameRoundTrip, ComeBackByteForByte) {
    const NameCase& c = GetParam();
    Sandbox box;
    testing_support::UiRecorder ui;
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < c.names.size(); ++i) {
        files[c.names[i]] = "content " + std::to_string(i);
        writeFile(box / "data" / c.names[i], files[c.names[i]]);
    }
    EngineLog packLog;
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password, &packLog);
    ASSERT_EQ(packLog.messages, std::vector<int>{vaultry::Summary}) << packLog.texts[0];

    const auto stored = storedNames(readFile(box / "b.ulb"));
    ASSERT_EQ(stored.size(), c.names.size());
    ASSERT_TRUE(stored.count(c.names[0]));
    EXPECT_EQ((stored.at(c.names[0]) & 0x0800) != 0, c.utf8Flag);

    writeFile(box / "dest" / c.names[0], "older");
    EngineLog unpackLog;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "b.ulb", box / "dest", Password, &unpackLog);
    ASSERT_EQ(unpackLog.messages, std::vector<int>{vaultry::Summary}) << unpackLog.texts[0];
    EXPECT_EQ(snapshot(box / "dest"), files);
    EXPECT_TRUE(ui.boxes().empty());

    if (::system("command -v 7z >/dev/null 2>&1") == 0) {
        const std::string test =
            "7z t -bso0 -bsp0 '-p" + Password + "' '" + (box / "b.ulb").string() + "'";
        EXPECT_EQ(::system(test.c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archive, NameRoundTrip,
    ::testing::Values(
        NameCase{"Latin1", {"caf\xe9.dat", "plain.dat"}, false},
        NameCase{
            "DecomposedBesideComposed", {"e\xcc\x81t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"}, true},
        NameCase{"BackslashDotDot", {"..\\up.txt"}, false},
        NameCase{"FileBesideBackslashName", {"back", "back\\slash.txt", "a\\b\\c"}, false},
        NameCase{"ControlCharacters", {"tab\there", "line\nfeed"}, false}),
    [](const auto& row) { return std::string(row.param.label); });

namespace {

// Writes an archive with our writer, then marks every entry as made on `host`.
void writeArchive(const fs::path& file,
                  const std::vector<std::pair<std::string, std::string>>& entries, uint8_t host) {
    {
        vaultry::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        vaultry::ZipWriter w(fd.get(), 9, "");
        for (const auto& [name, data] : entries) {
            ASSERT_TRUE(w.beginFile(name, data.size(), 0644, 1700000000));
            ASSERT_TRUE(w.write(data.data(), data.size()));
            ASSERT_TRUE(w.finishFile());
        }
        ASSERT_TRUE(w.close());
    }
    std::string bytes = readFile(file);
    for (size_t at : centralRecordOffsets(bytes))
        bytes[at + 5] = static_cast<char>(host);
    writeFile(file, bytes);
}

} // namespace

// In an archive made on Windows a backslash still separates folders.
TEST(ForeignNames, BackslashSeparatesFoldersInArchivesMadeOnWindows) {
    Sandbox box;
    writeArchive(box / "win.zip", {{"docs\\letter.txt", "dear"}, {"top.txt", "top"}}, 0);
    EngineLog log;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "win.zip", box / "dest", "", &log);
    ASSERT_EQ(log.messages, std::vector<int>{vaultry::Summary}) << log.texts[0];
    EXPECT_EQ(snapshot(box / "dest"),
              (std::map<std::string, std::string>{
                  {"docs/", ""}, {"docs/letter.txt", "dear"}, {"top.txt", "top"}}));
}

// Two entries for one file would leave one of them silently; the archive is refused whole.
TEST(ForeignNames, TwoEntriesForOneFileAreRefused) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> entries;
        uint8_t host;
    };
    const Case cases[] = {
        {"SameName", {{"a.txt", "one"}, {"a.txt", "two"}}, 3},
        {"SameAfterSeparators", {{"d/a.txt", "one"}, {"d\\a.txt", "two"}}, 0},
        {"FileAndFolder", {{"back", "file"}, {"back/slash.txt", "inside"}}, 3},
    };
    for (const Case& c : cases) {
        Sandbox box;
        writeArchive(box / "dup.zip", c.entries, c.host);
        writeFile(box / "dest" / "keep.txt", "mine");
        const auto before = snapshot(box / "dest");
        EngineLog log;
        TUnzipCtl unzip;
        unpackLikeWindow(unzip, box / "dup.zip", box / "dest", "", &log);
        EXPECT_EQ(log.messages, (std::vector<int>{vaultry::UnsafeEntry, vaultry::ActionStopped}))
            << c.label;
        EXPECT_EQ(snapshot(box / "dest"), before) << c.label;
    }
}
