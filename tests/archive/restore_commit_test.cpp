#include "archive_sandbox.h"

#include "archive/restore_commit.h"
#include "archive/zip.h"
#include "support/box_recorder.h"
#include "support/modal_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

using namespace archive_test;

namespace {

const std::string Password = "commit";

// The file system, except that the n-th move (or every removal) fails.
class FailingMoves : public vaultry::FileMoves {
public:
    int failMoveAt = 0;
    bool failRemove = false;
    int moves = 0;
    int move(const std::string& from, const std::string& to) override {
        if (++moves == failMoveAt)
            return EIO;
        return FileMoves::move(from, to);
    }
    int remove(const std::string& path) override {
        if (failRemove && path.find(".vaultry-keep-") != std::string::npos)
            return EACCES;
        return FileMoves::remove(path);
    }
};

// Three files in the archive; the destination holds older copies of two of them and a file
// of its own. A commit makes five moves: two set-asides, three placements.
struct Fixture {
    Sandbox box;
    std::map<std::string, std::string> packed = {
        {"a.dbf", "new a"}, {"b.dbf", "new b"}, {"c.dbf", "new c"}};
    Fixture() {
        for (const auto& [name, bytes] : packed)
            writeFile(box / "data" / name, bytes);
        TZipCtl zip;
        packLikeWindow(zip, box / "data", box / "b.ulb", Password);
        writeFile(box / "dest" / "a.dbf", "old a");
        writeFile(box / "dest" / "c.dbf", "old c");
        writeFile(box / "dest" / "mine.txt", "not in the backup");
    }
};

} // namespace

// Whichever move of the commit fails, the folder ends exactly as it began: files already
// replaced get their earlier content back, new ones go, and no temporary file is left.
TEST(RestoreCommit, AFailedMoveLeavesTheFolderAsItWas) {
    for (int failAt = 1; failAt <= 5; ++failAt) {
        Fixture f;
        const auto before = snapshot(f.box / "dest");
        FailingMoves moves;
        moves.failMoveAt = failAt;
        EngineLog log;
        TUnzipCtl unzip;
        unzip.fileMoves = &moves;
        unpackLikeWindow(unzip, f.box / "b.ulb", f.box / "dest", Password, &log);
        EXPECT_EQ(log.messages, (std::vector<int>{vaultry::CannotWrite, vaultry::ActionStopped}))
            << "move " << failAt;
        ASSERT_EQ(log.texts.size(), 2u);
        EXPECT_NE(log.texts[0].find("in place"), std::string::npos) << log.texts[0];
        EXPECT_EQ(log.texts[1], "Nothing was restored; the destination is unchanged.");
        EXPECT_EQ(snapshot(f.box / "dest"), before) << "move " << failAt;
    }
    // Without a failure the same commit makes exactly those five moves.
    Fixture f;
    FailingMoves moves;
    TUnzipCtl unzip;
    unzip.fileMoves = &moves;
    EngineLog log;
    unpackLikeWindow(unzip, f.box / "b.ulb", f.box / "dest", Password, &log);
    EXPECT_EQ(log.messages, std::vector<int>{vaultry::Summary});
    EXPECT_EQ(moves.moves, 5);
}

// Earlier copies that cannot be removed after a good commit are named, not dropped.
TEST(RestoreCommit, SetAsideCopiesThatStayAreReported) {
    Fixture f;
    FailingMoves moves;
    moves.failRemove = true;
    EngineLog log;
    TUnzipCtl unzip;
    unzip.fileMoves = &moves;
    unpackLikeWindow(unzip, f.box / "b.ulb", f.box / "dest", Password, &log);
    ASSERT_EQ(log.messages, (std::vector<int>{vaultry::LeftBehind, vaultry::Summary}));
    auto after = snapshot(f.box / "dest");
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : after) {
        if (name.rfind(".vaultry-keep-", 0) == 0) {
            kept.push_back(name);
            EXPECT_NE(log.texts[0].find(name), std::string::npos) << log.texts[0];
        }
    }
    EXPECT_EQ(kept.size(), 2u);
    for (const auto& [name, bytes] : f.packed)
        EXPECT_EQ(after[name], bytes);
}

// A real failure, no seam: in a folder whose path is close to the system's limit, a long
// file name can be written under its short temporary name but not put in place. The files
// before it in the commit are put back.
TEST(RestoreCommit, PathTooLongPutsBackWhatWasReplaced) {
    Sandbox box;
    fs::path deep = box.root();
    // About 3950 characters: room for the temporary names, not for the long name.
    const size_t target = PATH_MAX - 146;
    while (deep.string().size() + 1 < target)
        deep /= std::string(std::min<size_t>(200, target - deep.string().size() - 1), 'd');
    fs::create_directories(deep);
    const std::string longName = "z" + std::string(240, 'n') + ".dbf";
    ASSERT_GT((deep / longName).string().size(), size_t{PATH_MAX});
    writeFile(box / "data" / "a.dbf", "new a");
    writeFile(box / "data" / longName, "new long");
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password);
    writeFile(deep / "a.dbf", "old a");
    const auto before = snapshot(deep);

    EngineLog log;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "b.ulb", deep, Password, &log);
    EXPECT_EQ(log.messages, (std::vector<int>{vaultry::CannotWrite, vaultry::ActionStopped}));
    EXPECT_EQ(snapshot(deep), before);
}

// The host application learns of a restore only through the marker: when it cannot be
// written the user is told so instead of the plain success.
TEST(RestoreMarkerFailure, IsReportedInsteadOfSuccess) {
    Fixture f;
    testing_support::UiRecorder ui;
    fs::create_directory(f.box / TfrmZip::MarkerFileName); // a folder where the file goes
    App().Mode = "RESTORE";
    App().Password = Password;
    App().DataDir = (f.box / "dest").string();
    TfrmZip w;
    w.UnzipCtl.ZipFile = (f.box / "b.ulb").string();
    w.UnzipCtl.Destination = (f.box / "dest").string();
    testing_support::onModalNamed(QStringLiteral("frmZip"), [](QWidget* m) {
        testing_support::click(m, QStringLiteral("btnGo"));
    });
    w.exec();
    EXPECT_TRUE(w.result());
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].kind, TBoxKind::Error);
    EXPECT_TRUE(ui.boxes()[0].text.startsWith(
        QStringLiteral("The files are restored, but the marker file RestoreComplete.txt could "
                       "not be written: ")))
        << ui.boxes()[0].text.toStdString();
    EXPECT_EQ(readFile(f.box / "dest" / "a.dbf"), "new a");
}
