/*
 * Drives the restore screen TfrmFromUlvo end to end against a local FTP root. Each test writes or
 * packs archives into the remote folder, opens the screen, waits for the listing and steps through
 * its three pages: choose a backup, download it, restore it. The fixture's `ui` records every
 * message box, and onModalNamed answers the frmZip unpack window, so each test can assert exact
 * boxes, pages and button states. Faults come from a throttled FaultyFtpServer, a file removed
 * after listing, a wrong archive password and a port nothing listens on.
 */
#include "screens/screen_fixture.h"

#include "app/app_state.h"
#include "screens/from_ulvo.h"
#include "screens/title_recorder.h"
#include "support/modal_driver.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <random>

using namespace testing_support;
namespace fs = std::filesystem;

namespace screens_test {
namespace {

// Widens ASCII to UTF-16LE by appending a zero byte after each character, so "ab" becomes
// "a\0b\0". RestoreComplete.txt is compared against this form of the chosen folder.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

class RestoreScreenTest : public ScreenTest {
protected:
    // Mode must be RESTORE before any screen is built. big.dat is checked later by calling
    // randomBytes again with the same length and seed.
    void SetUp() override {
        ScreenTest::SetUp();
        App().Mode = "RESTORE";
        writeFile(m_source.file("ledger.txt"), "alpha\n");
        writeFile(m_source.file("big.dat"), randomBytes(200000, 3));
    }

    // Queues the login answer first, then waits until the list holds `rows` rows; if it never
    // does, the calling test is marked failed.
    std::unique_ptr<TfrmFromUlvo> openScreen(int rows) {
        answerLogin();
        auto screen = std::make_unique<TfrmFromUlvo>();
        screen->show();
        EXPECT_TRUE(waitForList(screen.get(), rows)) << "rows never arrived";
        return screen;
    }

    // Chooses a backup and downloads it; true when page 3 came up.
    bool download(TfrmFromUlvo& screen, const std::string& name) {
        if (!selectRow(screen.DirList, name))
            return false;
        // Next moves to page 2 naming the chosen file. The Download click returns only after the
        // download has ended, so the page left showing tells success (page 3) from failure.
        screen.btnDownloadNext->click();
        EXPECT_EQ(screen.pgcMain->currentWidget(), screen.TabSheet2);
        EXPECT_EQ(screen.FileToDownload->text().toStdString(), name);
        screen.btnDownloadStart->click();
        return screen.pgcMain->currentWidget() == screen.TabSheet3;
    }

    void expectSourceRestoredIn(const std::string& folder) {
        EXPECT_EQ(readFile(folder + "/ledger.txt"), "alpha\n");
        EXPECT_EQ(readFile(folder + "/big.dat"), randomBytes(200000, 3));
    }

    // Source of every archive packed here and of the bytes a restore is expected to reproduce.
    TempDir m_source;
};

TEST_F(RestoreScreenTest, RestoresIntoTheDataFolder) {
    packArchive(m_source.path(), remote("backup1.ulb"), kPassword);
    // .limit sits in the remote folder, yet openScreen(1) expects one row, so it is not listed.
    // ledger.txt is made stale so the restore must overwrite it.
    writeFile(remote(".limit"), "5\n");
    writeFile(dataDir() + "/ledger.txt", "stale\n");
    auto screen = openScreen(1);

    // With nothing selected, Next shows one warning and stays on page 1.
    screen->DirList->clearSelection();
    screen->btnDownloadNext->click();
    EXPECT_EQ(boxLog(ui),
              std::vector<std::string>{"warning: A file has not been selected to download."});
    EXPECT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet1);

    ui.clear();
    const QString ownTitle = screen->windowTitle();
    TitleRecorder titles;
    ASSERT_TRUE(download(*screen, "backup1.ulb")) << ::testing::PrintToString(boxLog(ui));
    EXPECT_EQ(screen->RestoreConfirm->text(), QStringLiteral("Restore backup1.ulb"));
    EXPECT_EQ(screen->btnRestoreToCurrentDataDir->text().toStdString(),
              "Restore to current data directory - " + dataDir());
    EXPECT_EQ(readFile(downloaded("backup1.ulb")), readFile(remote("backup1.ulb")));
    // The listed size is whole KB, so the percent may end just short of 100.
    const int percent = screen->ProgressPercent->text().chopped(1).toInt();
    EXPECT_TRUE(percent > 0 && percent <= 100) << percent;
    // The percentage showed in the screen's own title, which is back now; no other window's.
    const std::vector<QString> screenTitles = titles.of(screen->objectName());
    ASSERT_GE(screenTitles.size(), 2u);
    // The last recorded title is the screen's own title put back, and the one before it is the
    // final percentage, e.g. "Complete: 98%" when the label reads "98%".
    EXPECT_EQ(screenTitles[screenTitles.size() - 2], QStringLiteral("Complete: %1%").arg(percent));
    EXPECT_EQ(screen->windowTitle(), ownTitle);
    for (const auto& [window, title] : titles.titles())
        EXPECT_TRUE(window == screen->objectName() || !title.contains(QStringLiteral("Complete")))
            << window.toStdString() << ": " << title.toStdString();

    // The handler clicks Go when the unpack window opens; the restore then closes the screen,
    // which the wait below detects.
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnRestoreToCurrentDataDir->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }));

    expectSourceRestoredIn(dataDir());
    EXPECT_TRUE(fs::exists(work("RestoreComplete.txt")));
    // After a restore into the data folder the marker file is empty; a chosen folder writes its
    // path into it instead, as the next test checks.
    EXPECT_EQ(readFile(work("RestoreComplete.txt")), "");
    EXPECT_FALSE(fs::exists(downloaded("backup1.ulb"))) << "the downloaded archive was kept";
    EXPECT_EQ(boxLog(ui), std::vector<std::string>{"info: Complete Restore is finished."});
}

TEST_F(RestoreScreenTest, RestoresIntoAChosenFolder) {
    packArchive(m_source.path(), remote("backup2.ulb"), kPassword);
    TempDir elsewhere;
    auto screen = openScreen(1);
    ASSERT_TRUE(download(*screen, "backup2.ulb"));

    // A cancelled browser leaves page 3 as it was.
    screen->btnRestoreTo->click();
    EXPECT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet3);
    EXPECT_TRUE(screen->btnRestoreTo->isEnabled());
    EXPECT_TRUE(screen->btnRestoreToCurrentDataDir->isEnabled());

    // The next folder browser returns this folder instead of being cancelled.
    ui.queueFolder(QString::fromStdString(elsewhere.path()));
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnRestoreTo->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }));

    expectSourceRestoredIn(elsewhere.path());
    EXPECT_FALSE(fs::exists(dataDir() + "/ledger.txt"));
    // The marker holds the chosen folder as UTF-16LE, and the data folder received nothing.
    EXPECT_EQ(readFile(work("RestoreComplete.txt")), utf16le(elsewhere.path()));
    EXPECT_FALSE(fs::exists(downloaded("backup2.ulb")));
}

TEST_F(RestoreScreenTest, AbortDuringADownloadThenDownloadAgain) {
    // At rate 100000, big.ulb's 1500000 bytes take about 15 seconds, which leaves time to abort.
    FaultyFtpServer slow(m_root.path(), kFtpUser, kFtpPassword, {"--rate", "100000"});
    ASSERT_TRUE(slow.running()) << slow.error();
    writeServIni(slow.port());
    writeFile(remote("big.ulb"), randomBytes(1500000, 4));
    packArchive(m_source.path(), remote("small.ulb"), kPassword);
    auto screen = openScreen(2);

    // Abort once the estimate has shown a figure.
    QTimer aborter;
    aborter.setInterval(20);
    // Every 20 ms the timer looks for the speed estimate. While the download runs, btnClose1 acts
    // as the abort, and it reads Close again once the download has stopped.
    QObject::connect(&aborter, &QTimer::timeout, [&] {
        if (screen->lbleta->text().contains(QStringLiteral("KB/sec"))) {
            aborter.stop();
            screen->btnClose1->click();
        }
    });
    aborter.start();
    EXPECT_FALSE(download(*screen, "big.ulb"));
    EXPECT_FALSE(aborter.isActive()) << "the download ended before it could be aborted";
    // Minutes:seconds, two blanks, a dash, two blanks, then whole KB per second.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+:\\d\\d  -  \\d+ KB/sec$"))
                    .match(screen->lbleta->text())
                    .hasMatch())
        << screen->lbleta->text().toStdString();

    ASSERT_FALSE(ui.boxes().empty());
    EXPECT_EQ(boxLog(ui).front(), "warning: Upload has been canceled.");
    // After the abort the screen is back on page 1 with its buttons re-enabled and progress reset,
    // and the partial file is gone.
    EXPECT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet1);
    EXPECT_EQ(screen->btnClose1->text(), QStringLiteral("Close"));
    EXPECT_TRUE(screen->btnDownloadStart->isEnabled());
    EXPECT_TRUE(screen->btnBack->isEnabled());
    EXPECT_TRUE(screen->lbleta->isHidden());
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_FALSE(fs::exists(downloaded("big.ulb"))) << "a partial download was left behind";

    ui.clear();
    // A second download on the same screen must then succeed from scratch.
    ASSERT_TRUE(download(*screen, "small.ulb")) << ::testing::PrintToString(boxLog(ui));
    EXPECT_EQ(readFile(downloaded("small.ulb")), readFile(remote("small.ulb")));
    screen->btnClose2->click();
    EXPECT_FALSE(screen->isVisible());
    EXPECT_TRUE(fs::exists(downloaded("small.ulb"))) << "Close on page 3 keeps the download";
}

TEST_F(RestoreScreenTest, ClosingTheWindowStopsARunningDownload) {
    FaultyFtpServer slow(m_root.path(), kFtpUser, kFtpPassword, {"--rate", "100000"});
    ASSERT_TRUE(slow.running()) << slow.error();
    writeServIni(slow.port());
    writeFile(remote("big.ulb"), randomBytes(3000000, 5));
    auto screen = openScreen(1);

    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        // Closes as soon as any progress has shown, so the window is closed mid-download.
        if (screen->ProgressPercent->text() != QStringLiteral("0%")) {
            closer.stop();
            screen->close();
        }
    });
    closer.start();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(download(*screen, "big.ulb"));
    // The whole file would take 30 seconds at this rate.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_FALSE(screen->isVisible());
    // At most the storage client's own report of the aborted request.
    EXPECT_LE(ui.boxes().size(), 1u) << ::testing::PrintToString(boxLog(ui));
    EXPECT_FALSE(fs::exists(downloaded("big.ulb")));
}

// A failed download never reaches the unpack; the download page is usable again at once, and a
// second try works once the fault has gone.
TEST_F(RestoreScreenTest, AFailedDownloadNeverReachesTheUnpack) {
    // The archive is listed and then removed from the server, so its row exists but its download
    // fails.
    packArchive(m_source.path(), remote("gone.ulb"), kPassword);
    const std::string backup = readFile(remote("gone.ulb"));
    auto screen = openScreen(1);
    const QString ownTitle = screen->windowTitle();
    fs::remove(remote("gone.ulb"));
    EXPECT_FALSE(download(*screen, "gone.ulb"));
    ASSERT_EQ(ui.boxes().size(), 1u) << ::testing::PrintToString(boxLog(ui));
    EXPECT_EQ(ui.boxes()[0].kind, TBoxKind::Error);
    EXPECT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet2);
    EXPECT_FALSE(fs::exists(downloaded("gone.ulb")));
    EXPECT_FALSE(screen->btnRestoreToCurrentDataDir->isVisible());
    // Usable again: nothing runs, nothing counts on.
    EXPECT_EQ(screen->btnClose1->text(), QStringLiteral("Close"));
    EXPECT_TRUE(screen->btnDownloadStart->isEnabled());
    EXPECT_TRUE(screen->btnBack->isEnabled());
    EXPECT_FALSE(screen->DownEstimate->isActive());
    EXPECT_TRUE(screen->lbleta->isHidden());
    EXPECT_TRUE(screen->lblelap->isHidden());
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_EQ(screen->windowTitle(), ownTitle);

    ui.clear();
    writeFile(remote("gone.ulb"), backup);
    // Download is pressed again straight from page 2, without going back to the list.
    screen->btnDownloadStart->click();
    ASSERT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet3)
        << ::testing::PrintToString(boxLog(ui));
    EXPECT_EQ(readFile(downloaded("gone.ulb")), backup);
    EXPECT_TRUE(ui.boxes().empty()) << ::testing::PrintToString(boxLog(ui));
}

TEST_F(RestoreScreenTest, WrongArchivePasswordLeavesTheDataFolderUntouched) {
    // Packed with a different password, so unpacking with the login password cannot succeed.
    packArchive(m_source.path(), remote("foreign.ulb"), "someone-else");
    writeFile(dataDir() + "/ledger.txt", "keep me\n");
    auto screen = openScreen(1);
    ASSERT_TRUE(download(*screen, "foreign.ulb"));

    // Go is tried first; if the unpack window is still open afterwards, Cancel ends the restore.
    onModalNamed(QStringLiteral("frmZip"), [](QWidget* zip) {
        click(zip, QStringLiteral("btnGo"));
        if (zip->isVisible())
            click(zip, QStringLiteral("btnCancel"));
    });
    screen->btnRestoreToCurrentDataDir->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }));

    EXPECT_TRUE(shown(ui, TBoxKind::Warning, "Restore has been canceled."))
        << ::testing::PrintToString(boxLog(ui));
    EXPECT_FALSE(shown(ui, TBoxKind::Info, "Complete Restore is finished."));
    std::vector<std::string> left;
    // Only the original file may remain, with no partly unpacked entries beside it.
    for (const auto& entry : fs::directory_iterator(dataDir()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ledger.txt"});
    EXPECT_EQ(readFile(dataDir() + "/ledger.txt"), "keep me\n");
    EXPECT_FALSE(fs::exists(work("RestoreComplete.txt")));
}

TEST_F(RestoreScreenTest, NoServerMeansCannotConnectAndTheScreenCloses) {
    // Nothing listens on this port, so connecting fails. The wait allows up to 60 seconds for the
    // attempt to give up and the screen to close itself.
    writeServIni(freeLoopbackPort());
    answerLogin();
    TfrmFromUlvo screen;
    screen.show();
    ASSERT_TRUE(waitFor([&] { return !screen.isVisible(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(ui.boxes().empty());
    EXPECT_EQ(boxLog(ui).back(), "error: Cannot connect to server.");
}

TEST_F(RestoreScreenTest, NextShowsTheDownloadPageAndBackReturns) {
    writeFile(remote("a.ulb"), "x");
    auto screen = openScreen(1);
    ASSERT_TRUE(selectRow(screen->DirList, "a.ulb"));
    screen->btnDownloadNext->click();
    EXPECT_EQ(screen->DownloadConfirm->text(),
              QStringLiteral("Click 'Download' to begin downloading.  Next, you will be given the "
                             "option of where to restore."));
    screen->btnBack->click();
    EXPECT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet1);
    screen->btnDownloadNext->click();
    EXPECT_EQ(screen->pgcMain->currentWidget(), screen->TabSheet2);
    // Page 2 hides the destination label and field; the destination is chosen on page 3.
    EXPECT_TRUE(screen->Label2->isHidden());
    EXPECT_TRUE(screen->DownloadTo->isHidden());
}

} // namespace
} // namespace screens_test
