// What makes the archive kept from a failed try out of date: any change under the data folder,
// however deep, but none inside the program's own work folder, where the archive itself lies.
#include "screens/kept_archive.h"

#include "support/ftp_servers.h"
#include "support/modal_driver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::writeFile;

long long changedAt(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

struct Change {
    const char* what;
    std::function<void(const TempDir& data, const std::string& archive)> make;
    bool stillReusable;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.what;
}

class KeptArchiveTest : public testing::TestWithParam<Change> {};

TEST_P(KeptArchiveTest, IsSentAgainOnlyWhileNothingChanged) {
    const Change& c = GetParam();
    TempDir data;
    writeFile(data.file("ledger.txt"), "ledger");
    fs::create_directories(data.file("sub/deeper"));
    writeFile(data.file("sub/deeper/notes.txt"), "notes");
    const std::string work = data.file("vaultry-work-abc123");
    fs::create_directory(work);
    const std::string archive = work + "/friday.ulb";

    TKeptArchive kept;
    kept.packing(data.path(), work, archive);
    writeFile(archive, "packed");
    kept.packed();
    ASSERT_EQ(kept.reusable(data.path(), work), archive);

    // A change must be seen even when it lands in the same clock tick as the packing: the
    // test waits for the next tick, so that a change is not missed by the test's own speed.
    const std::string probe = work + "/probe";
    writeFile(probe, "");
    const long long packedAt = changedAt(probe);
    ASSERT_TRUE(waitFor([&] {
        writeFile(probe, "");
        return changedAt(probe) != packedAt;
    }));
    fs::remove(probe);

    c.make(data, archive);
    EXPECT_EQ(kept.reusable(data.path(), work).empty(), !c.stillReusable) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeptArchiveTest,
    testing::Values(
        Change{"nothing", [](const TempDir&, const std::string&) {}, true},
        Change{
            "a file rewritten with as many bytes",
            [](const TempDir& d, const std::string&) { writeFile(d.file("ledger.txt"), "LEDGER"); },
            false},
        Change{"a file deep down added",
               [](const TempDir& d, const std::string&) {
                   writeFile(d.file("sub/deeper/new.txt"), "");
               },
               false},
        Change{"a file removed",
               [](const TempDir& d, const std::string&) {
                   fs::remove(d.file("sub/deeper/notes.txt"));
               },
               false},
        Change{"a file renamed",
               [](const TempDir& d, const std::string&) {
                   fs::rename(d.file("ledger.txt"), d.file("ledger2.txt"));
               },
               false},
        Change{"something new in the program's own work folder",
               [](const TempDir&, const std::string& archive) {
                   writeFile(fs::path(archive).parent_path().string() + "/other.ulb", "x");
               },
               true},
        Change{"the archive itself",
               [](const TempDir&, const std::string& archive) { writeFile(archive, "PACKED"); },
               false},
        Change{"the archive gone",
               [](const TempDir&, const std::string& archive) { fs::remove(archive); }, false}));

} // namespace
