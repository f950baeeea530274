#include "archive_sandbox.h"

#include <gtest/gtest.h>

using namespace archive_test;

namespace {

struct CancelCase {
    const char* label;
    int atPercent; // the first minor status at or past this percent cancels
};

class CancelWhileDeflating : public ::testing::TestWithParam<CancelCase> {};

} // namespace

// A large compressible file is deflated in pieces on worker threads, so a cancel arrives while
// pieces are queued or half done. The action must stop cleanly: no archive, no temporary file,
// the workers joined (ThreadSanitizer watches this test too), and the next action unharmed.
TEST_P(CancelWhileDeflating, StopsWithNothingLeftAndTheNextActionWorks) {
    Sandbox box;
    const std::string text = textLike(8 * 1024 * 1024, 7);
    writeFile(box / "data" / "ledger.dbf", text);

    EngineLog log;
    TZipCtl zip;
    int seenPercent = -1;
    zip.OnZipMinorStatus = [&](const std::string&, int percent, int& cancel) {
        seenPercent = percent;
        if (percent >= GetParam().atPercent)
            cancel = 1;
    };
    packLikeWindow(zip, box / "data", box / "b.ulb", "pw", &log);
    EXPECT_GE(seenPercent, GetParam().atPercent);
    EXPECT_EQ(zip.ErrorCode, vaultry::ActionStopped);
    EXPECT_TRUE(log.messages.empty()) << "a cancel the user asked for is no failure to report";
    auto left = snapshot(box.root());
    for (const auto& [name, bytes] : left)
        EXPECT_EQ(name.rfind("data/", 0), 0u) << name << " left behind";

    // The same engine object packs again, and the archive holds the file whole.
    zip.OnZipMinorStatus = nullptr;
    EngineLog again;
    packLikeWindow(zip, box / "data", box / "b.ulb", "pw", &again);
    ASSERT_EQ(zip.ErrorCode, 0);
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "b.ulb", box / "out", "pw");
    EXPECT_EQ(unzip.ErrorCode, 0);
    EXPECT_TRUE(readFile(box / "out" / "ledger.dbf") == text);
}

INSTANTIATE_TEST_SUITE_P(Archive, CancelWhileDeflating,
                         ::testing::Values(CancelCase{"FirstPiece", 1}, CancelCase{"HalfWay", 50}),
                         [](const auto& info) { return std::string(info.param.label); });
