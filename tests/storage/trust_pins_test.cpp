// Pins in serv.ini's [TRUST]: read as an administrator may write them, stored without
// touching anything else in the file, and kept for the run when the file cannot be written.
#include "storage/ini_file.h"
#include "storage/trust_pins.h"

#include "support/ftp_servers.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A 64-digit hex fingerprint in the plain form that PlainFingerprint returns and StorePin writes.
// kColons holds the same digits split into colon-separated pairs.
const std::string kPlain = "1EAF9C555D8FA9C9D89C727E5ABDC3CB4CD86F16278CBE29CD46203B84F0610D";
const std::string kColons = "1E:AF:9C:55:5D:8F:A9:C9:D8:9C:72:7E:5A:BD:C3:CB:4C:D8:6F:16:27:8C:"
                            "BE:29:CD:46:20:3B:84:F0:61:0D";

// One row of the edit table holds the whole file text before the edit and the exact text expected
// after pin AB is stored for 127.0.0.1. The name becomes the test's suffix.
struct EditRow {
    const char* name;
    std::string before;
    std::string after;
};

class IniEdit : public testing::TestWithParam<EditRow> {};

// Only the pin's line changes or comes in; comments, spacing, line ends and the other
// sections stay byte for byte.
TEST_P(IniEdit, ChangesOnlyThePinsLine) {
    // The rows show the rules the edit keeps. A section name matches in any case, as with [trust].
    // A new entry goes right after the section's last entry, before any blank line. Only the first
    // section of that name is edited. A commented-out pin is left alone. New lines take the line
    // end the file already uses.
    EXPECT_EQ(iniTextWithValue(GetParam().before, "TRUST", "127.0.0.1", "AB"), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IniEdit,
    testing::Values(
        EditRow{"EmptyFile", "", "[TRUST]\n127.0.0.1=AB\n"},
        EditRow{"SectionAddedAtTheEnd", "; by the admin\n[SERVER]\nhost = ftp.example.com \n",
                "; by the admin\n[SERVER]\nhost = ftp.example.com \n[TRUST]\n127.0.0.1=AB\n"},
        EditRow{"NoLineEndAtTheEnd", "[SERVER]\nport=21",
                "[SERVER]\nport=21\n[TRUST]\n127.0.0.1=AB\n"},
        EditRow{"WindowsLineEnds", "[SERVER]\r\nport=21\r\n",
                "[SERVER]\r\nport=21\r\n[TRUST]\r\n127.0.0.1=AB\r\n"},
        EditRow{"AfterTheSectionsLastEntry", "[trust]\nftp.example.com=CD\n\n[SERVER]\nport=21\n",
                "[trust]\nftp.example.com=CD\n127.0.0.1=AB\n\n[SERVER]\nport=21\n"},
        EditRow{"ItsOwnLineReplaced", "[TRUST]\n  127.0.0.1 = 'OLD'\nwww=EF\n",
                "[TRUST]\n127.0.0.1=AB\nwww=EF\n"},
        EditRow{"TheFirstSectionOfTheName", "[TRUST]\na=1\n[X]\n[TRUST]\n127.0.0.1=OLD\n",
                "[TRUST]\na=1\n127.0.0.1=AB\n[X]\n[TRUST]\n127.0.0.1=OLD\n"},
        EditRow{"LastLineWithoutLineEnd", "[TRUST]\r\na=1", "[TRUST]\r\na=1\r\n127.0.0.1=AB"},
        EditRow{"CommentedPinStays", "[TRUST]\n;127.0.0.1=OLD\n",
                "[TRUST]\n;127.0.0.1=OLD\n127.0.0.1=AB\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// Colon pairs and plain digits are both accepted in either case, and each gives the 64 uppercase
// plain digits. A wrong length, a leading label, a non-hex digit or a blank where a colon stood
// each give an empty string.
TEST(Fingerprint, ReadAsWrittenByHandOrByOpenssl) {
    const struct {
        std::string text;
        std::string plain;
    } rows[] = {
        {kColons, kPlain},
        {kPlain, kPlain},
        {"1e:af:9c:55:5d:8f:a9:c9:d8:9c:72:7e:5a:bd:c3:cb:4c:d8:6f:16:27:8c:be:29:cd:46:20:3b:84:"
         "f0:61:0d",
         kPlain},
        {kPlain.substr(1), ""},                // 63 digits
        {kPlain + "0A", ""},                   // a SHA-384's length is no SHA-256
        {"sha256 Fingerprint=" + kColons, ""}, // the label does not belong
        {kPlain.substr(0, 63) + "G", ""},      // no hex digit
        {kColons.substr(0, 20) + " " + kColons.substr(21), ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PlainFingerprint(row.text), row.plain) << row.text;
    // ColonFingerprint turns the plain form back into the colon form.
    EXPECT_EQ(ColonFingerprint(kPlain), kColons);
}

TEST(Pins, StoredBesideTheAdministratorsSettingsAndReadBack) {
    TempDir dir;
    const std::string ini = dir.file("serv.ini");
    const std::string admin = "; written by hand\r\n[SERVER]\r\nhost=ftp.example.com\r\ntls=1\r\n";
    writeFile(ini, admin);
    // The mode is set here so that the later stat can show StorePin keeps the file's permissions.
    ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
    EXPECT_FALSE(ReadPin(ini, "ftp.example.com").Found);

    std::string failure;
    // StorePin is given the colon form but writes the plain form. It adds a new [TRUST] section
    // with the file's CRLF line ends.
    ASSERT_TRUE(StorePin(ini, "ftp.example.com", kColons, failure)) << failure;
    EXPECT_EQ(readFile(ini), admin + "[TRUST]\r\nftp.example.com=" + kPlain + "\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Host names match whatever their case; the value as written is kept for the message.
    const TPin pin = ReadPin(ini, "FTP.Example.com");
    EXPECT_TRUE(pin.Found);
    EXPECT_EQ(pin.Fingerprint, kPlain);
    EXPECT_EQ(pin.Text, kPlain);
    // Nothing but the pin's own file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A value that is no fingerprint still counts as a pin (Found) with an empty Fingerprint. Text
    // keeps the value with the blanks around '=' trimmed.
    writeFile(ini, "[TRUST]\nftp.example.com = not a fingerprint\n");
    const TPin bad = ReadPin(ini, "ftp.example.com");
    EXPECT_TRUE(bad.Found);
    EXPECT_EQ(bad.Fingerprint, "");
    EXPECT_EQ(bad.Text, "not a fingerprint");
}

TEST(Pins, ALinkedSettingsFileChangesWhereItLies) {
    TempDir dir;
    fs::create_directory(dir.file("etc"));
    writeFile(dir.file("etc/serv.ini"), "[SERVER]\nport=21\n");
    fs::create_symlink(dir.file("etc/serv.ini"), dir.file("serv.ini"));
    std::string failure;
    // The path passed is the link, yet the link stays a link and the file it points to gets the
    // new section.
    ASSERT_TRUE(StorePin(dir.file("serv.ini"), "h", kPlain, failure)) << failure;
    EXPECT_TRUE(fs::is_symlink(dir.file("serv.ini")));
    EXPECT_EQ(readFile(dir.file("etc/serv.ini")), "[SERVER]\nport=21\n[TRUST]\nh=" + kPlain + "\n");
}

// A settings file that cannot be written keeps every byte; the pin holds for this run.
TEST(Pins, UnwritableSettingsKeepTheirTextAndThePinHoldsForTheRun) {
    const struct {
        const char* name;
        bool readOnly;
        const char* host;
    } rows[] = {{"read-only", true, "ro.example.com"}, {"full", false, "full.example.com"}};
    for (const auto& row : rows) {
        // A 64 KiB disk is made for each row. If it cannot be made, the test is skipped with the
        // reason given.
        SmallDisk disk(64UL * 1024);
        if (!disk.skipReason().empty())
            GTEST_SKIP() << disk.skipReason();
        const std::string ini = disk.file("serv.ini");
        const std::string admin =
            "[SERVER]\nhost=" + std::string(row.host) + "\n" + std::string(2000, ';') + "\n";
        writeFile(ini, admin);
        // The row either makes the disk read-only or fills it so that no free bytes are left.
        ASSERT_TRUE(row.readOnly ? disk.setReadOnly(true) : disk.fillLeaving(0)) << row.name;
        std::string failure;
        EXPECT_FALSE(StorePin(ini, row.host, kPlain, failure)) << row.name;
        EXPECT_FALSE(failure.empty()) << row.name;
        EXPECT_EQ(readFile(ini), admin) << row.name;
        // The file still lacks the pin, yet ReadPin finds it, so a failed StorePin keeps the pin
        // in memory for the run.
        const TPin pin = ReadPin(ini, row.host);
        EXPECT_TRUE(pin.Found) << row.name;
        EXPECT_EQ(pin.Fingerprint, kPlain) << row.name;
        // The disk is made writable again once the read-only row is done.
        if (row.readOnly)
            disk.setReadOnly(false);
    }
}

} // namespace
