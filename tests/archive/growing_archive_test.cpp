#include "archive_sandbox.h"

#include "archive/file_descriptor.h"
#include "archive/zip_writer.h"
#include "base/growing_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <unistd.h>

using namespace archive_test;
using vaultry::GrowingFile;

namespace {

const size_t Large = vaultry::ZipWriter::WholeFileLimit + (4u << 20);

// Text with a random stretch inside: deflated pieces and stored pieces in one entry.
std::string largeMixed(size_t size, uint32_t seed) {
    return textLike(5u << 20, seed) + pseudoRandomBytes(3u << 20, seed + 1) +
           textLike(size - (8u << 20), seed + 2);
}

bool haveSevenZip() {
    return ::system("command -v 7z >/dev/null 2>&1") == 0;
}

// ---- what the writer settles ----

struct SettleCase {
    const char* label;
    int level; // 0: a large file is stored, its header completed in place after its data
    const char* password;
};

class SettledPrefix : public ::testing::TestWithParam<SettleCase> {
protected:
    Sandbox box;
};

} // namespace

// Every length the writer reports as settled is on disk already, and no byte below it changes
// afterwards: the bytes read from the file at each report are the final archive's. Large
// entries sit between small ones; stored whole, one's header is completed in place after its
// data, and nothing from that header on may be reported before.
TEST_P(SettledPrefix, EveryReportedLengthIsOnDiskAndNeverChanges) {
    const SettleCase& c = GetParam();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a-small.txt", textLike(90000, 1)},
        {"b-large.dbf", largeMixed(Large, 2)},
        {"c-random.bin", pseudoRandomBytes(2u << 20, 4)},
        {"d-large.dbf", largeMixed(Large + 12345, 5)},
        {"e-small.txt", textLike(3000, 8)},
    };
    const fs::path zip = box / "settled.zip";
    vaultry::FileDescriptor out(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    vaultry::FileDescriptor in(::open(zip.c_str(), O_RDONLY));
    ASSERT_TRUE(out.valid() && in.valid());
    vaultry::ZipWriter w(out.get(), c.level, c.password);
    std::string seen; // the file's start as it was when it was reported settled
    w.setSettledObserver([&](uint64_t length) {
        ASSERT_GT(length, seen.size()) << "a settled length never goes down or repeats";
        const size_t more = static_cast<size_t>(length) - seen.size();
        std::string bytes(more, '\0');
        ASSERT_EQ(::pread(in.get(), bytes.data(), more, static_cast<off_t>(seen.size())),
                  static_cast<ssize_t>(more))
            << "settled, but not yet in the file";
        seen += bytes;
    });
    uint64_t settledBeforeLast = 0;
    for (const auto& [name, data] : files) {
        if (name == files.back().first)
            settledBeforeLast = w.settled();
        ASSERT_TRUE(w.beginFile(name, data.size(), 0644, 1700000000)) << w.error();
        for (size_t at = 0; at < data.size(); at += 256UL * 1024)
            ASSERT_TRUE(
                w.write(data.data() + at, std::min<size_t>(256UL * 1024, data.size() - at)));
        ASSERT_TRUE(w.finishFile()) << w.error();
    }
    EXPECT_GT(settledBeforeLast, 2 * Large / 3) << "settled as the archive grows, not at close";
    ASSERT_TRUE(w.close()) << w.error();
    const std::string final = readFile(zip);
    EXPECT_EQ(w.settled(), final.size());
    EXPECT_EQ(seen.size(), final.size());
    EXPECT_TRUE(seen == final) << "a settled byte changed afterwards";

    if (haveSevenZip()) {
        EXPECT_EQ(
            ::system(("7z t -bso0 -bsp0 '-p" + std::string(c.password) + "' '" + zip.string() + "'")
                         .c_str()),
            0);
    }
}

INSTANTIATE_TEST_SUITE_P(Archive, SettledPrefix,
                         ::testing::Values(SettleCase{"Deflated", 9, ""},
                                           SettleCase{"DeflatedEncrypted", 9, "pass word"},
                                           SettleCase{"StoredCompletedInPlace", 0, ""},
                                           SettleCase{"StoredEncrypted", 0, "pass word"}),
                         [](const auto& row) { return std::string(row.param.label); });

namespace {

// ---- what the backup publishes ----

// The published file as a status handler sees it.
struct Sighting {
    GrowingFile::State state;
    std::string path;
    std::int64_t settled;
};

// Watches the published file at every status event of a backup.
struct Watcher {
    std::shared_ptr<GrowingFile> file = std::make_shared<GrowingFile>();
    std::string createdAt;
    bool createdEmpty = false;
    std::vector<Sighting> sightings;

    explicit Watcher(TZipCtl& zip) {
        file->OnCreated = [this](GrowingFile& f) {
            createdAt = f.path();
            std::error_code ec;
            createdEmpty = fs::file_size(f.path(), ec) == 0 && !ec;
        };
        zip.Growing = file;
    }
    void look() {
        sightings.push_back({file->state(), file->path(), file->settled()});
        const Sighting& now = sightings.back();
        if (sightings.size() > 1) {
            EXPECT_GE(now.settled, sightings[sightings.size() - 2].settled);
        }
        std::error_code ec;
        const auto onDisk = fs::file_size(now.path, ec);
        if (!ec && now.state == GrowingFile::State::Growing) {
            EXPECT_LE(static_cast<uintmax_t>(now.settled), onDisk);
        }
    }
    bool saw(GrowingFile::State state) const {
        return std::any_of(sightings.begin(), sightings.end(),
                           [state](const Sighting& s) { return s.state == state; });
    }
};

std::map<std::string, std::string> makeFolderWithLargeFile(const fs::path& dir) {
    std::map<std::string, std::string> files = {
        {"a-notes.txt", textLike(40000, 21)},         {"ledger.dbf", largeMixed(Large, 22)},
        {"photo.bin", pseudoRandomBytes(600000, 25)}, {"empty.dat", ""},
        {"z-memo.txt", textLike(5000, 26)},
    };
    for (const auto& [name, bytes] : files)
        writeFile(dir / name, bytes);
    return files;
}

class PublishedBackup : public ::testing::TestWithParam<std::string> {
protected:
    Sandbox box;
};

} // namespace

// A backup with a large file among small ones, published as it is packed: created empty under
// the temporary name, settled as it grows, complete (still under that name) before it is read
// back, then renamed; complete's size is the archive's. The archive reads back in our restore
// and in 7-Zip, every file byte for byte.
TEST_P(PublishedBackup, IsCreatedSettledCompletedAndRenamedAndReadsBack) {
    const std::string password = GetParam();
    const auto files = makeFolderWithLargeFile(box / "data");
    TZipCtl zip;
    Watcher watch(zip);
    zip.OnZipMinorStatus = [&](const std::string&, int, int&) { watch.look(); };
    EngineLog log;
    packLikeWindow(zip, box / "data", box / "b.ulb", password, &log);
    ASSERT_EQ(log.messages, std::vector<int>{vaultry::Summary}) << log.texts[0];

    const std::string archive = (box / "b.ulb").string();
    EXPECT_EQ(watch.createdAt.rfind(archive + ".", 0), 0u) << watch.createdAt;
    EXPECT_TRUE(watch.createdEmpty);
    ASSERT_FALSE(watch.sightings.empty());
    // Growing, then complete under the temporary name while the check reads it back.
    auto firstComplete =
        std::find_if(watch.sightings.begin(), watch.sightings.end(),
                     [](const Sighting& s) { return s.state == GrowingFile::State::Complete; });
    ASSERT_NE(firstComplete, watch.sightings.end()) << "complete before the read-back check";
    EXPECT_EQ(firstComplete->path, watch.createdAt);
    EXPECT_TRUE(std::all_of(watch.sightings.begin(), firstComplete, [&](const Sighting& s) {
        return s.state == GrowingFile::State::Growing && s.path == watch.createdAt;
    }));
    EXPECT_GT(std::prev(firstComplete)->settled, 0) << "settled while it was packed";
    EXPECT_FALSE(watch.saw(GrowingFile::State::Failed));
    EXPECT_EQ(watch.file->state(), GrowingFile::State::Complete);
    EXPECT_EQ(watch.file->path(), archive);
    EXPECT_EQ(static_cast<uintmax_t>(watch.file->settled()), fs::file_size(archive));
    EXPECT_EQ(static_cast<uintmax_t>(firstComplete->settled), fs::file_size(archive));

    TUnzipCtl unzip;
    EngineLog unlog;
    unpackLikeWindow(unzip, archive, box / "ours", password, &unlog);
    EXPECT_EQ(unlog.messages, std::vector<int>{vaultry::Summary});
    EXPECT_TRUE(snapshot(box / "ours") == files) << "our restore";
    if (haveSevenZip()) {
        EXPECT_EQ(::system(("7z t -bso0 -bsp0 '-p" + password + "' '" + archive + "'").c_str()), 0);
        const std::string command = "7z x -y -bso0 -bsp0 '-p" + password + "' '-o" +
                                    (box / "7z").string() + "' '" + archive + "'";
        ASSERT_EQ(::system(command.c_str()), 0);
        EXPECT_TRUE(snapshot(box / "7z") == files) << "7-Zip";
    }
}

INSTANTIATE_TEST_SUITE_P(Archive, PublishedBackup, ::testing::Values("", "pass word"),
                         [](const auto& row) {
                             return std::string(row.param.empty() ? "Plain" : "Encrypted");
                         });

namespace {

// How a backup is stopped at the first minor status of the large file at or past a percent.
enum class Stop { Cancel, SourceShrinks };

struct StopCase {
    const char* label;
    Stop how;
    int atPercent;
    int errorCode;
    std::vector<int> messages;
};

class PublishedBackupStopped : public ::testing::TestWithParam<StopCase> {
protected:
    Sandbox box;
};

} // namespace

// A backup cancelled or failing while it packs leaves the published file failed, never
// complete, and says so before the failure is reported; the temporary file is gone.
TEST_P(PublishedBackupStopped, EndsFailedWithoutEverBeingComplete) {
    const StopCase& c = GetParam();
    makeFolderWithLargeFile(box / "data");
    TZipCtl zip;
    Watcher watch(zip);
    zip.OnZipMinorStatus = [&](const std::string& name, int percent, int& cancel) {
        watch.look();
        if (name != "ledger.dbf" || percent < c.atPercent)
            return;
        if (c.how == Stop::Cancel)
            cancel = 1;
        else
            fs::resize_file(box / "data" / "ledger.dbf", 1u << 20);
    };
    std::vector<GrowingFile::State> statesAtMessages;
    EngineLog log;
    zip.OnZipMessageCallback = [&](int id, int, int, int, const std::string& text, std::string&,
                                   int& rc) {
        log.messages.push_back(id);
        log.texts.push_back(text);
        statesAtMessages.push_back(watch.file->state());
        rc = 1;
    };
    packLikeWindow(zip, box / "data", box / "b.ulb", "pw");
    EXPECT_EQ(log.messages, c.messages);
    EXPECT_EQ(zip.ErrorCode, c.errorCode);
    EXPECT_FALSE(watch.createdAt.empty());
    EXPECT_FALSE(watch.saw(GrowingFile::State::Complete));
    EXPECT_EQ(watch.file->state(), GrowingFile::State::Failed);
    for (GrowingFile::State s : statesAtMessages)
        EXPECT_EQ(s, GrowingFile::State::Failed) << "failed before the failure is reported";
    EXPECT_FALSE(fs::exists(watch.createdAt));
    EXPECT_FALSE(fs::exists(box / "b.ulb"));
}

INSTANTIATE_TEST_SUITE_P(
    Archive, PublishedBackupStopped,
    ::testing::Values(StopCase{"CancelledHalfWay", Stop::Cancel, 50, vaultry::ActionStopped, {}},
                      StopCase{"SourceShrinksWhileRead",
                               Stop::SourceShrinks,
                               30,
                               vaultry::CannotReadSource,
                               {vaultry::CannotReadSource, vaultry::ActionStopped}}),
    [](const auto& row) { return std::string(row.param.label); });
