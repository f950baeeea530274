#include "archive_sandbox.h"

#include "archive/zip_writer.h"

#include <map>

#include <gtest/gtest.h>

using namespace archive_test;

namespace {

struct CancelCase {
    const char* label;
    std::vector<size_t> sizes; // of the files in the folder, packed in name order
    size_t atFile;             // the first minor status of this file (from 1) ...
    int atPercent;             // ... at or past this percent cancels
};

// A file above the whole-file limit is deflated in pieces.
const size_t Large = vaultry::ZipWriter::WholeFileLimit + (8u << 20);

class CancelWhileDeflating : public ::testing::TestWithParam<CancelCase> {};

} // namespace

// A large compressible file is deflated in pieces on worker threads, and smaller files whole,
// several at a time, so a cancel arrives while pieces or files are queued or half done. The
// action must stop cleanly: no archive, no temporary file, the workers joined
// (ThreadSanitizer watches this test too), and the next action unharmed.
TEST_P(CancelWhileDeflating, StopsWithNothingLeftAndTheNextActionWorks) {
    const CancelCase& c = GetParam();
    Sandbox box;
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const std::string name = "ledger" + std::to_string(10 + i) + ".dbf";
        files[name] = textLike(c.sizes[i], static_cast<uint32_t>(7 + i));
        writeFile(box / "data" / name, files[name]);
    }

    EngineLog log;
    TZipCtl zip;
    std::string file;
    size_t filesSeen = 0;
    int seenPercent = -1;
    zip.OnZipMinorStatus = [&](const std::string& name, int percent, int& cancel) {
        if (name != file)
            ++filesSeen;
        file = name;
        seenPercent = percent;
        if (filesSeen >= c.atFile && percent >= c.atPercent)
            cancel = 1;
    };
    packLikeWindow(zip, box / "data", box / "b.ulb", "pw", &log);
    EXPECT_EQ(filesSeen, c.atFile);
    EXPECT_GE(seenPercent, c.atPercent);
    EXPECT_EQ(zip.ErrorCode, vaultry::ActionStopped);
    EXPECT_TRUE(log.messages.empty()) << "a cancel the user asked for is no failure to report";
    auto left = snapshot(box.root());
    for (const auto& [name, bytes] : left)
        EXPECT_EQ(name.rfind("data/", 0), 0u) << name << " left behind";

    // The same engine object packs again, and the archive holds the files whole.
    zip.OnZipMinorStatus = nullptr;
    EngineLog again;
    packLikeWindow(zip, box / "data", box / "b.ulb", "pw", &again);
    ASSERT_EQ(zip.ErrorCode, 0);
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "b.ulb", box / "out", "pw");
    EXPECT_EQ(unzip.ErrorCode, 0);
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(readFile(box / "out" / name) == bytes) << name;
}

// Whole files: ten of 3 MiB, cancelled while the seventh is read and several before it are
// queued for the workers or being deflated.
INSTANTIATE_TEST_SUITE_P(Archive, CancelWhileDeflating,
                         ::testing::Values(CancelCase{"FirstPiece", {Large}, 1, 1},
                                           CancelCase{"HalfWay", {Large}, 1, 50},
                                           CancelCase{"QueuedWholeFiles",
                                                      std::vector<size_t>(10, 3u << 20), 7, 1}),
                         [](const auto& row) { return std::string(row.param.label); });
