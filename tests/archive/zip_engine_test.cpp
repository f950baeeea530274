/*
 * Drives the pack and unpack engine end to end through the window-style helpers. It covers round
 * trips, name encoding, archives read by or made with 7z and Info-ZIP, hostile and damaged
 * archives, an unreadable source and an entry over 4 GiB. Each test builds files in a Sandbox,
 * packs with TZipCtl, unpacks with TUnzipCtl, then compares the EngineLog message codes and a
 * folder snapshot with what it expects. A UiRecorder catches message boxes, so tests can demand
 * none or exactly one. Checks on archive bytes walk the central directory records that
 * centralRecordOffsets finds.
 */
#include "archive_sandbox.h"

#include "support/box_recorder.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace archive_test;

namespace {

const std::string Password = "s3cret pass";

struct CentralEntry {
    std::string name;
    uint16_t flags;
    size_t offset; // of the central directory record in the file
};

// Per zip record layout, the name length sits 28 bytes after the record's signature, the
// general-purpose flags at 8, and the name itself starts at 46, where the fixed part ends.
std::vector<CentralEntry> centralDirectory(const std::string& zip) {
    std::vector<CentralEntry> out;
    for (size_t at : centralRecordOffsets(zip)) {
        uint16_t nameLen = le16(zip, at + 28);
        out.push_back({zip.substr(at + 46, nameLen), le16(zip, at + 8), at});
    }
    return out;
}

struct RoundTripCase {
    const char* label;
    std::string password;
    // When set, the destination already holds a different copy of every packed file plus one file
    // the archive lacks.
    bool olderCopies;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

} // namespace

// Packing takes exactly the top-level files the exclusion list lets through; unpacking gives
// them back byte for byte, replacing older copies and leaving other files alone.
TEST_P(RoundTrip, PacksTheDataFilesAndRestoresThemExactly) {
    const RoundTripCase& c = GetParam();
    Sandbox box;
    testing_support::UiRecorder ui;
    const auto expected = makeDataFolder(box / "data");

    EngineLog packLog;
    TZipCtl zip;
    std::vector<std::string> majorItems;
    int lastMajor = -1;
    // Percent may never go back or past 100. Each run of one item counts once, so the count must
    // equal the number of files packed.
    zip.OnZipMajorStatus = [&](const std::string& item, int percent, int&) {
        EXPECT_GE(percent, lastMajor);
        EXPECT_LE(percent, 100);
        lastMajor = percent;
        if (majorItems.empty() || majorItems.back() != item)
            majorItems.push_back(item);
    };
    packLikeWindow(zip, box / "data", box / "backup.ulb", c.password, &packLog);
    // The excluded files and the sub-folder are named before the summary.
    EXPECT_EQ(packLog.messages, (std::vector<int>{vaultry::LeftOut, vaultry::Summary}));
    EXPECT_EQ(zip.ErrorCode, 0);
    ASSERT_TRUE(fs::exists(box / "backup.ulb"));
    EXPECT_EQ(majorItems.size(), expected.size());

    auto dest = box / "restored";
    std::map<std::string, std::string> before;
    if (c.olderCopies) {
        for (const auto& [name, bytes] : expected)
            writeFile(dest / name, "older copy of " + name);
        writeFile(dest / "unrelated.txt", "not in the archive");
        before["unrelated.txt"] = "not in the archive";
    }
    EngineLog unpackLog;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "backup.ulb", dest, c.password, &unpackLog);
    // On a mismatch the first logged text is printed to show what went wrong.
    EXPECT_EQ(unpackLog.messages, std::vector<int>{vaultry::Summary}) << unpackLog.texts[0];
    EXPECT_EQ(unzip.ErrorCode, 0);

    // The restore yields the packed files, overwriting older copies, plus unrelated.txt, which is
    // in before only when older copies were written.
    auto want = expected;
    want.insert(before.begin(), before.end());
    EXPECT_EQ(snapshot(dest), want);
    EXPECT_TRUE(ui.boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Archive, RoundTrip,
    ::testing::Values(RoundTripCase{"EncryptedIntoEmptyFolder", Password, false},
                      RoundTripCase{"EncryptedOverOlderCopies", Password, true},
                      RoundTripCase{"PlainIntoEmptyFolder", "", false}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(ZipEngine, NamesOutsideAsciiAreStoredAsFlaggedUtf8) {
    Sandbox box;
    writeFile(box / "data" / "Grüße €.txt", "x");
    writeFile(box / "data" / "plain.txt", "y");
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password);
    auto entries = centralDirectory(readFile(box / "b.ulb"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Grüße €.txt");
    // Bit 0x0800 is the zip flag for UTF-8 names, and bit 0x0001 marks the entry as encrypted.
    EXPECT_TRUE(entries[0].flags & 0x0800) << "UTF-8 flag";
    EXPECT_TRUE(entries[0].flags & 0x0001) << "encrypted";
}

// Encrypted archives must stay readable by a common third-party tool.
TEST(ZipEngine, SevenZipTestsAndExtractsOurEncryptedArchive) {
    // The test needs 7z on PATH, so it is skipped rather than failed without it.
    if (::system("command -v 7z >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "7z is not installed";
    Sandbox box;
    const auto expected = makeDataFolder(box / "data");
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password);
    const std::string archive = (box / "b.ulb").string();
    const std::string out = (box / "7z-out").string();
    // With -bso0 and -bsp0 the run prints nothing; only the exit status is checked.
    EXPECT_EQ(::system(("7z t -bso0 -bsp0 '-p" + Password + "' '" + archive + "'").c_str()), 0);
    // A wrong password must make the check fail, and -bse0 also silences its error output.
    EXPECT_NE(::system(("7z t -bso0 -bse0 -bsp0 -pwrong '" + archive + "'").c_str()), 0);
    ASSERT_EQ(
        ::system(
            ("7z x -bso0 -bsp0 '-p" + Password + "' '-o" + out + "' '" + archive + "'").c_str()),
        0);
    EXPECT_EQ(snapshot(out), expected);
}

namespace {

enum class Craft { DotDot, DeepDotDot, Absolute, Symlink, DotOnly };

struct CraftCase {
    const char* label;
    Craft kind;
};

// An archive made by someone else's tool: one harmless entry first, then the bad one.
void craftArchive(const fs::path& file, Craft kind, const fs::path& outside) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // A last block of 1 byte keeps libarchive from padding the file after the zip data.
    archive_write_set_bytes_in_last_block(a, 1);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    auto add = [&](const std::string& name, mode_t type, const std::string& data,
                   const std::string& link) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, 0644);
        if (type == AE_IFLNK)
            archive_entry_set_symlink(e, link.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (!data.empty())
            archive_write_data(a, data.data(), data.size());
        archive_entry_free(e);
    };
    add("good.txt", AE_IFREG, "harmless", "");
    switch (kind) {
    case Craft::DotDot:
        add("../evil.txt", AE_IFREG, "evil", "");
        break;
    case Craft::DeepDotDot:
        add("a/../../evil.txt", AE_IFREG, "evil", "");
        break;
    case Craft::Absolute:
        add(outside.string(), AE_IFREG, "evil", "");
        break;
    case Craft::Symlink:
        // The link points at the sandbox root, the parent of outside, so "link/evil.txt" followed
        // through it would land exactly on box/evil.txt.
        add("link", AE_IFLNK, "", outside.parent_path().string());
        add("link/evil.txt", AE_IFREG, "evil", "");
        break;
    case Craft::DotOnly:
        // A "./" directory entry, a form the name rules refuse, as "./x" is refused there.
        add("./", AE_IFDIR, "", "");
        break;
    }
    archive_write_close(a);
    archive_write_free(a);
}

class UnsafeEntries : public ::testing::TestWithParam<CraftCase> {};

} // namespace

// A hostile archive writes nothing at all: not outside the destination and not inside it.
TEST_P(UnsafeEntries, RefuseTheWholeArchive) {
    Sandbox box;
    testing_support::UiRecorder ui;
    const fs::path outside = box / "evil.txt";
    craftArchive(box / "crafted.zip", GetParam().kind, outside);
    writeFile(box / "dest" / "existing.txt", "mine");
    // The snapshot spans the whole sandbox, so any write fails the test, the harmless good.txt in
    // dest included, since the whole archive must be refused.
    const auto before = snapshot(box.root());

    EngineLog log;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "crafted.zip", box / "dest", Password, &log);
    EXPECT_EQ(log.messages, (std::vector<int>{vaultry::UnsafeEntry, vaultry::ActionStopped}));
    EXPECT_EQ(snapshot(box.root()), before);
    EXPECT_FALSE(fs::exists(outside));
}

INSTANTIATE_TEST_SUITE_P(Archive, UnsafeEntries,
                         ::testing::Values(CraftCase{"DotDot", Craft::DotDot},
                                           CraftCase{"DeepDotDot", Craft::DeepDotDot},
                                           CraftCase{"Absolute", Craft::Absolute},
                                           CraftCase{"Symlink", Craft::Symlink},
                                           CraftCase{"DotOnly", Craft::DotOnly}),
                         [](const auto& row) { return std::string(row.param.label); });

// Without an answering handler the engine shows its messages itself, under the caption the
// handler left in sz2.
TEST(ZipEngine, ShowsUnansweredMessagesWithTheCaptionTheHandlerSets) {
    Sandbox box;
    testing_support::UiRecorder ui;
    TUnzipCtl unzip;
    // The handler sets only the caption and leaves the answer alone, so the engine must show the
    // box itself, with this caption.
    unzip.OnUnZipMessageCallback = [](int, int, int, int, const std::string&, std::string& sz2,
                                      int&) { sz2 = "Caption from handler"; };
    unzip.ZipFile = (box / "missing.zip").string();
    unzip.Destination = (box / "dest").string();
    // Setting the action runs the extract at once; the archive is missing, so it fails on opening.
    unzip.setAction(TUnzipCtl::ActionExtract);
    // One failure, one box: the reason and what became of the restore.
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].kind, TBoxKind::Error);
    EXPECT_EQ(ui.boxes()[0].caption, QStringLiteral("Caption from handler"));
    EXPECT_EQ(ui.boxes()[0].text.toStdString(),
              "Cannot open the archive " + (box / "missing.zip").string() +
                  ": No such file or directory. Nothing was restored; the destination is "
                  "unchanged.");
    // A failure on opening must not even create the destination folder.
    EXPECT_FALSE(fs::exists(box / "dest"));
}

// The central directory is what the reader trusts for sizes; an entry that expands beyond its
// declared size is stopped, and nothing of it is kept.
TEST(ZipEngine, EntryLargerThanDeclaredStopsTheRestore) {
    Sandbox box;
    writeFile(box / "data" / "big.dat", textLike(600000, 5));
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.zip", "");
    std::string bytes = readFile(box / "b.zip");
    auto entries = centralDirectory(bytes);
    ASSERT_EQ(entries.size(), 1u);
    // Offset 24 of a central record and 22 of the first local header, which starts the file, both
    // hold the uncompressed size, here 600000.
    ASSERT_EQ(le32(bytes, entries[0].offset + 24), 600000u);
    ASSERT_EQ(le32(bytes, 22), 600000u);
    // Declared uncompressed size: 100 bytes, in the local header and the central directory.
    for (size_t at : {size_t{22}, entries[0].offset + 24}) {
        bytes[at] = 100;
        bytes[at + 1] = 0;
        bytes[at + 2] = 0;
        bytes[at + 3] = 0;
    }
    writeFile(box / "b.zip", bytes);
    writeFile(box / "dest" / "big.dat", "older");

    EngineLog log;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "b.zip", box / "dest", Password, &log);
    EXPECT_EQ(log.messages, (std::vector<int>{vaultry::OversizeEntry, vaultry::ActionStopped}));
    // The restore stops before anything is written, so the older copy stays.
    EXPECT_EQ(snapshot(box / "dest"), (std::map<std::string, std::string>{{"big.dat", "older"}}));
}

// Root reads every file. While this lives, the file system checks this thread's access as an
// unprivileged user instead (a non-zero file-system user drops root's file capabilities too);
// threads started meanwhile inherit it.
class FileAccessAsNobody {
public:
    // The file-system user changes only when running as root. Otherwise the permission change
    // alone already keeps the file unreadable.
    FileAccessAsNobody() {
        if (m_root)
            ::setfsuid(65534);
    }
    ~FileAccessAsNobody() {
        if (m_root)
            ::setfsuid(0);
    }
    FileAccessAsNobody(const FileAccessAsNobody&) = delete;
    FileAccessAsNobody& operator=(const FileAccessAsNobody&) = delete;

private:
    // Fixed at construction, so the destructor restores user 0 only where the constructor changed
    // it.
    const bool m_root = ::geteuid() == 0;
};

TEST(ZipEngine, UnreadableSourceFileFailsAndLeavesNoArchive) {
    Sandbox box;
    writeFile(box / "data" / "locked.dat", "x");
    fs::permissions(box / "data" / "locked.dat", fs::perms::none);
    // The archive is written beside the data, by whoever the test runs as.
    fs::permissions(box.root(), fs::perms::all);
    EngineLog log;
    {
        FileAccessAsNobody nobody;
        // This confirms the file really is unreadable under the current identity before packing
        // depends on it.
        ASSERT_LT(::open((box / "data" / "locked.dat").c_str(), O_RDONLY), 0);
        TZipCtl zip;
        packLikeWindow(zip, box / "data", box / "b.ulb", Password, &log);
    }
    EXPECT_EQ(log.messages, (std::vector<int>{vaultry::CannotReadSource, vaultry::ActionStopped}));
    // The failed pack must leave no archive behind.
    EXPECT_EQ(snapshot(box.root()).count("b.ulb"), 0u);
}

// A sparse file over 4 GiB needs Zip64; it must come back with every byte in place.
// Slow (over a minute under AddressSanitizer): its suite has a longer time limit.
TEST(ZipEngineLarge, FileOver4GiBRoundTrips) {
    Sandbox box;
    const fs::path big = box / "data" / "huge.dat";
    fs::create_directories(big.parent_path());
    // 4 GiB + 100 MiB + 3 gives 4399824899 bytes. Only the markers at 0, size / 2 and size - 3 are
    // written; the rest is holes.
    const off_t size = 4LL * 1024 * 1024 * 1024 + 100LL * 1024 * 1024 + 3;
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "HEAD", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "MIDDLE", 6, size / 2), 6);
        ASSERT_EQ(::pwrite(fd, "END", 3, size - 3), 3);
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    // If more than 64 MiB is really allocated, the file is not sparse, and the test skips rather
    // than fill the disk.
    if (static_cast<off_t>(st.st_blocks) * 512 > 64LL * 1024 * 1024)
        GTEST_SKIP() << "the file system does not keep the file sparse";

    auto started = std::chrono::steady_clock::now();
    EngineLog log;
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password, &log);
    ASSERT_EQ(log.messages, std::vector<int>{vaultry::Summary}) << log.texts[0];
    auto packed = std::chrono::steady_clock::now();
    TUnzipCtl unzip;
    EngineLog unlog;
    unpackLikeWindow(unzip, box / "b.ulb", box / "dest", Password, &unlog);
    ASSERT_EQ(unlog.messages, std::vector<int>{vaultry::Summary}) << unlog.texts[0];
    auto unpacked = std::chrono::steady_clock::now();
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    std::cout << "pack " << secs(packed - started) << " s, unpack " << secs(unpacked - packed)
              << " s, archive " << fs::file_size(box / "b.ulb") << " bytes\n";

    // Deflated in pieces, the entry's sizes follow its data, 8 bytes each as its local
    // header's Zip64 field (present, with zero sizes) announces; 7-Zip finds its end so.
    const std::string zipBytes = readFile(box / "b.ulb");
    ASSERT_EQ(centralRecordOffsets(zipBytes).size(), 1u);
    const size_t record = centralRecordOffsets(zipBytes).front();
    // The compressed size is read as 32 bits, which holds it here since the data is almost all
    // zeros.
    const uint64_t compressed = le32(zipBytes, record + 20);
    // Bit 3 of the local header flags says the sizes follow the data in a descriptor.
    EXPECT_EQ(le16(zipBytes, 6) & 0x0008, 0x0008);
    // 0xFFFFFFFF in both 32-bit size fields of the local header sends readers to the Zip64 extra
    // field.
    EXPECT_EQ(le32(zipBytes, 18), 0xFFFFFFFFu);
    EXPECT_EQ(le32(zipBytes, 22), 0xFFFFFFFFu);
    const size_t nameLen = le16(zipBytes, 26);
    // The extra field starts after the 30-byte fixed header and the name; its first two bytes are
    // the field's ID.
    ASSERT_EQ(le16(zipBytes, 30 + nameLen), 0x0001) << "the Zip64 field comes first";
    // The four bytes skipped are the ID and the length; the next 16 bytes are the two 8-byte
    // sizes, left zero.
    EXPECT_EQ(zipBytes.substr(30 + nameLen + 4, 16), std::string(16, '\0'));
    // The descriptor follows the header, the name, the extra field (its length at offset 28) and
    // the compressed data.
    const size_t descriptor = 30 + nameLen + le16(zipBytes, 28) + compressed;
    EXPECT_EQ(le32(zipBytes, descriptor), 0x08074b50u);
    EXPECT_EQ(le32(zipBytes, descriptor + 4), le32(zipBytes, record + 16)) << "CRC";
    // The compressed size takes 8 bytes: the low half at 8 and a zero high half at 12. The
    // uncompressed size follows at 16 as two halves.
    EXPECT_EQ(le32(zipBytes, descriptor + 8), compressed);
    EXPECT_EQ(le32(zipBytes, descriptor + 12), 0u);
    EXPECT_EQ(le32(zipBytes, descriptor + 16) | (uint64_t{le32(zipBytes, descriptor + 20)} << 32),
              static_cast<uint64_t>(size));
    // The 24-byte descriptor is made of signature, CRC and two 8-byte sizes.
    EXPECT_EQ(descriptor + 24, record) << "the central directory follows the descriptor";
    if (::system("command -v 7z >/dev/null 2>&1") == 0) {
        EXPECT_EQ(
            ::system(("7z t -bso0 -bsp0 '-p" + Password + "' '" + (box / "b.ulb").string() + "'")
                         .c_str()),
            0);
    }

    const fs::path back = box / "dest" / "huge.dat";
    ASSERT_EQ(fs::file_size(back), static_cast<uintmax_t>(size));
    int a = ::open(big.c_str(), O_RDONLY), b = ::open(back.c_str(), O_RDONLY);
    std::vector<char> x(1 << 20), y(1 << 20);
    bool same = true;
    // Compares 1 MiB at a time and stops at the first short read, differing read length or
    // differing byte.
    for (off_t at = 0; at < size && same; at += static_cast<off_t>(x.size())) {
        ssize_t n = ::read(a, x.data(), x.size());
        same = n > 0 && ::read(b, y.data(), x.size()) == n &&
               std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    }
    ::close(a);
    ::close(b);
    EXPECT_TRUE(same);
}

namespace {
struct ForeignCase {
    const char* label;
    const char* tool;    // must be on PATH
    const char* command; // run in the source folder; %s is the archive
    const char* password;
};
class ForeignArchives : public ::testing::TestWithParam<ForeignCase> {};
} // namespace

// Archives made by other tools, with folders in them, restore with their folder structure.
TEST_P(ForeignArchives, RestoreWithTheirFolders) {
    const ForeignCase& c = GetParam();
    if (::system(("command -v " + std::string(c.tool) + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << c.tool << " is not installed";
    Sandbox box;
    const std::map<std::string, std::string> files = {
        {"top.dbf", textLike(70000, 7)},
        {"sub/inner.bin", pseudoRandomBytes(5000, 8)},
        {"sub/deeper/Grüße.txt", "x"},
    };
    for (const auto& [name, bytes] : files)
        writeFile(box / "src" / name, bytes);
    const std::string archive = (box / "foreign.zip").string();
    char command[512];
    std::snprintf(command, sizeof command, c.command, archive.c_str());
    // Runs inside src, so the tool stores relative names such as "sub/inner.bin".
    ASSERT_EQ(::system(("cd '" + (box / "src").string() + "' && " + command).c_str()), 0);

    EngineLog log;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, archive, box / "dest", c.password, &log);
    ASSERT_EQ(log.messages, std::vector<int>{vaultry::Summary}) << log.texts[0];
    auto restored = snapshot(box / "dest");
    // Snapshot names of folders end in '/', and only the files are compared.
    std::erase_if(restored, [](const auto& kv) { return kv.first.back() == '/'; });
    EXPECT_EQ(restored, files);
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ForeignArchives,
    ::testing::Values(ForeignCase{"InfoZip", "zip", "zip -q -r '%s' .", ""},
                      // Written where it cannot seek: sizes in data descriptors.
                      ForeignCase{"InfoZipToAPipe", "zip", "zip -q -r - . | cat >'%s'", ""},
                      ForeignCase{"SevenZipAes", "7z",
                                  "7z a -tzip -mem=AES256 '-pfor eign' -bso0 -bsp0 '%s' .",
                                  "for eign"}),
    [](const auto& row) { return std::string(row.param.label); });
