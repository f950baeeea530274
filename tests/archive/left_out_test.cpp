#include "archive_sandbox.h"

#include "archive/zip.h"
#include "support/box_recorder.h"
#include "support/modal_driver.h"

#include <QLabel>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace archive_test;

namespace {

const std::string Password = "left out";

// A data folder with one of everything the backup does not pack, beside two data files.
void makeMixedFolder(const Sandbox& box) {
    const fs::path data = box / "data";
    writeFile(data / "orders.dbf", "orders");
    writeFile(data / "notes.txt", "notes");
    writeFile(box / "outside" / "hostname", "secret outside the data folder");
    fs::create_symlink(box / "outside" / "hostname", data / "host.lnk");
    fs::create_symlink(data / "gone", data / "dangling.lnk");
    fs::create_directory_symlink(box / "outside", data / "outside.lnk");
    ASSERT_EQ(::mkfifo((data / "queue.fifo").c_str(), 0600), 0);
    writeFile(data / "sub" / "a.txt", "a");
    writeFile(data / "sub" / "deeper" / "b.txt", "b");
    writeFile(data / "sub2" / "c.txt", "c");
    writeFile(data / "old.bak", "excluded");
}

const char* const MixedLeftOut = "3 links: dangling.lnk, host.lnk, outside.lnk\n"
                                 "1 special file: queue.fifo\n"
                                 "2 sub-folders with 3 files: sub, sub2\n"
                                 "1 file of excluded kinds: old.bak";

} // namespace

// Links are never followed out of the data folder, nor are special files opened; what is
// left out is named with counts, and exactly the folder's own data files are packed.
TEST(LeftOut, LinksSpecialFilesAndFoldersAreNamedNotPacked) {
    Sandbox box;
    testing_support::UiRecorder ui;
    makeMixedFolder(box);
    EngineLog log;
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password, &log);
    ASSERT_EQ(log.messages, (std::vector<int>{vaultry::LeftOut, vaultry::Summary}));
    EXPECT_EQ(log.texts[0], MixedLeftOut);

    EngineLog unpackLog;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, box / "b.ulb", box / "dest", Password, &unpackLog);
    ASSERT_EQ(unpackLog.messages, std::vector<int>{vaultry::Summary});
    EXPECT_EQ(snapshot(box / "dest"), (std::map<std::string, std::string>{
                                          {"notes.txt", "notes"}, {"orders.dbf", "orders"}}));
    EXPECT_TRUE(ui.boxes().empty());
}

// The archive window names what will be left out as soon as it is shown, before Go.
TEST(LeftOut, ArchiveWindowNamesItBeforeGo) {
    Sandbox box;
    testing_support::UiRecorder ui;
    makeMixedFolder(box);
    App().Mode = "BACKUP";
    TfrmZip w;
    w.ZipCtl.ItemList = "\"" + (box / "data").string() + "/*.*\"";
    w.ZipCtl.ZIPFile = (box / "b.ulb").string();
    w.show();
    EXPECT_TRUE(w.lblLeftOut->isVisible());
    EXPECT_EQ(w.lblLeftOut->text(),
              QStringLiteral("Not in this backup (only the folder's own files are packed):\n") +
                  QString::fromUtf8(MixedLeftOut));
    EXPECT_GE(w.height(), w.lblLeftOut->geometry().bottom());
    EXPECT_FALSE(fs::exists(box / "b.ulb")) << "nothing is packed before Go";
    w.close();
}

namespace {
struct NothingCase {
    const char* label;
    std::function<void(const fs::path&)> fill;
    const char* leftOut; // empty: no "Left out" part in the message
};
class NothingToPack : public ::testing::TestWithParam<NothingCase> {};
} // namespace

// An archive without entries would replace a good backup with nothing: it is refused with one
// clear reason, no archive is made, and the window's result tells the screen not to upload.
TEST_P(NothingToPack, FailsWithoutAnArchive) {
    const NothingCase& c = GetParam();
    Sandbox box;
    testing_support::UiRecorder ui;
    fs::create_directories(box / "data");
    c.fill(box / "data");

    EngineLog log;
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password, &log);
    ASSERT_EQ(log.messages, (std::vector<int>{vaultry::NothingToPack, vaultry::ActionStopped}))
        << log.texts[0];
    // The follow-up is folded into the one box: after a list, on a line of its own.
    std::string want = "There is nothing to back up: the folder holds no file to pack.";
    if (*c.leftOut)
        want += std::string("\nLeft out:\n") + c.leftOut + "\n";
    else
        want += " ";
    want += "The archive was not made.";
    EXPECT_EQ(log.texts[0], want);
    EXPECT_EQ(log.texts[1], "The archive was not made.");
    EXPECT_FALSE(fs::exists(box / "b.ulb"));

    App().Mode = "BACKUP";
    App().Password = Password;
    TfrmZip w;
    w.ZipCtl.ItemList = "\"" + (box / "data").string() + "/*.*\"";
    w.ZipCtl.ZIPFile = (box / "b.ulb").string();
    testing_support::onModalNamed(QStringLiteral("frmZip"), [](QWidget* m) {
        testing_support::click(m, QStringLiteral("btnGo"));
    });
    w.exec();
    EXPECT_FALSE(w.result());
    EXPECT_FALSE(fs::exists(box / "b.ulb"));
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].kind, TBoxKind::Error);
    EXPECT_EQ(ui.boxes()[0].text.toStdString(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Archive, NothingToPack,
    ::testing::Values(NothingCase{"EmptyFolder", [](const fs::path&) {}, ""},
                      NothingCase{"OnlyExcludedFiles",
                                  [](const fs::path& d) {
                                      writeFile(d / "a.bak", "x");
                                      writeFile(d / "b.ZIP", "y");
                                  },
                                  "2 files of excluded kinds: a.bak, b.ZIP"},
                      NothingCase{"OnlyALinkAndASubFolder",
                                  [](const fs::path& d) {
                                      writeFile(d / "sub" / "inner.dbf", "x");
                                      fs::create_symlink("sub/inner.dbf", d / "inner.lnk");
                                  },
                                  "1 link: inner.lnk\n1 sub-folder with 1 file: sub"}),
    [](const auto& row) { return std::string(row.param.label); });
