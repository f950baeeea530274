/*
 * Tests the backup upload screen TfrmToUlvo against the real login service and pyftpdlib server
 * set up by ScreenTest, with the application switched to BACKUP mode. Each test seeds the data
 * directory and alice's remote directory, then opens the screen through openScreen, which answers
 * the login and waits for both the list and the slot count. After that the test clicks buttons.
 * Modal windows (frmZip for the archive, frmRename) are answered by handlers registered before the
 * click that opens them, and answers to question boxes are queued on `ui` ahead of time. Faults
 * come from a FaultRelay or a FaultyFtpServer; either one needs serv.ini rewritten to its port
 * before the screen opens.
 */
#include "screens/screen_fixture.h"

#include "app/app_state.h"
#include "screens/title_recorder.h"
#include "screens/to_ulvo.h"
#include "storage/storage_client.h"
#include "support/fault_relay.h"
#include "support/modal_driver.h"
#include "support/termination.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

using namespace testing_support;
namespace fs = std::filesystem;

namespace screens_test {
namespace {

// Rounds up to whole kilobytes: 0 bytes gives "0 KB", 1 and 1024 both give "1 KB", and 1025 gives
// "2 KB". The list's size column is compared against this, so the screen must round the same way.
std::string sizeKB(std::uintmax_t bytes) {
    return std::to_string((bytes + 1023) / 1024) + " KB";
}

class BackupScreenTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // Set in SetUp so that every TfrmToUlvo built by a test in this suite, including ones
        // built directly without openScreen, runs in backup mode.
        App().Mode = "BACKUP";
    }

    // Opens the screen and waits until the login, the list and the slot check are done.
    std::unique_ptr<TfrmToUlvo> openScreen(int rows) {
        // The answer is registered before the screen is shown, because showing it brings up the
        // login dialog, as CancelledLoginClosesWithoutAWord relies on.
        answerLogin();
        auto screen = std::make_unique<TfrmToUlvo>();
        screen->show();
        EXPECT_TRUE(waitForList(screen.get(), rows)) << "rows never arrived";
        // A text other than "0" is taken as the sign that the slot check has finished; until then
        // the screen is not fully open.
        EXPECT_TRUE(waitFor([&] { return screen->lblMaxSlots->text() != QStringLiteral("0"); },
                            std::chrono::seconds(30)))
            << "no slot check";
        return screen;
    }
};

TEST_F(BackupScreenTest, BacksUpTheDataFolderAndEnds) {
    writeFile(dataDir() + "/ledger.txt", "alpha\n");
    // randomBytes is called again with the same arguments when the unpacked file is checked, so
    // the same pair must always give the same bytes.
    writeFile(dataDir() + "/big.dat", randomBytes(300000, 1));
    // Put in the data folder only to prove that files of this kind are left out of the backup.
    writeFile(dataDir() + "/old.bak", "left out");
    // A limit of 5 with one listed backup leaves room, so Send stays enabled.
    writeFile(remote(".limit"), "5\n");
    writeFile(remote("older.ulb"), "x");
    // BackupName fills edSaveAs when the screen opens, and ".ulb" is added to it only once the
    // upload starts.
    App().BackupName = "monday";

    auto screen = openScreen(1);
    EXPECT_EQ(screen->DirList->topLevelItem(0)->text(0), QStringLiteral("older.ulb"));
    EXPECT_EQ(screen->lblMaxSlots->text(), QStringLiteral("5"));
    EXPECT_TRUE(screen->btnUpload->isEnabled());
    EXPECT_EQ(screen->edSaveAs->text(), QStringLiteral("monday"));

    const QString ownTitle = screen->windowTitle();
    const QString displayName = QGuiApplication::applicationDisplayName();
    // Created after ownTitle is read and just before the upload, so it records only the titles the
    // transfer sets.
    TitleRecorder titles;
    // Registered before the click because the archive window opens modally from inside the click
    // handler.
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    // A successful upload hides the screen, so its visibility marks the end of the whole transfer.
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)))
        << "the screen stayed open";

    EXPECT_EQ(boxLog(ui), std::vector<std::string>{"info: Upload is complete."});
    EXPECT_EQ(screen->edSaveAs->text(), QStringLiteral("monday.ulb"));
    ASSERT_TRUE(fs::exists(remote("monday.ulb")));
    // The local archive must be removed once the server has the backup.
    EXPECT_FALSE(fs::exists(work("monday.ulb"))) << "the local archive was kept";
    // The percentage went into the screen's own title, which came back afterwards; no other
    // window's title and not the application's name changed.
    const std::vector<QString> screenTitles = titles.of(screen->objectName());
    // At least two titles are needed: the final progress title and the restored one after it.
    ASSERT_GE(screenTitles.size(), 2u);
    EXPECT_EQ(screenTitles[screenTitles.size() - 2], QStringLiteral("Complete: 100%"));
    EXPECT_EQ(screenTitles.back(), ownTitle);
    EXPECT_EQ(screen->windowTitle(), ownTitle);
    for (const auto& [window, title] : titles.titles())
        EXPECT_TRUE(window == screen->objectName() || !title.contains(QStringLiteral("Complete")))
            << window.toStdString() << ": " << title.toStdString();
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), displayName);
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("100%"));
    EXPECT_EQ(screen->ProgressBar->width(), 471);
    EXPECT_FALSE(screen->lblelap->isHidden());

    // The new row comes back last, with the size the server gives it.
    ASSERT_EQ(screen->DirList->topLevelItemCount(), 2);
    QTreeWidgetItem* row = screen->DirList->topLevelItem(1);
    EXPECT_EQ(row->text(0), QStringLiteral("monday.ulb"));
    // The size comes from the server's copy, which shows that the row is built from the server
    // listing after the upload.
    EXPECT_EQ(row->text(1).toStdString(), sizeKB(fs::file_size(remote("monday.ulb"))));

    // The backup holds the data files but not the excluded kinds, under the login password.
    TempDir unpacked;
    // The archive opens with the login password kPassword, not with the FTP account's password.
    unpackArchive(remote("monday.ulb"), unpacked.path(), kPassword);
    EXPECT_EQ(readFile(unpacked.file("ledger.txt")), "alpha\n");
    EXPECT_EQ(readFile(unpacked.file("big.dat")), randomBytes(300000, 1));
    EXPECT_FALSE(fs::exists(unpacked.file("old.bak")));
}

TEST_F(BackupScreenTest, OverwritingAListedBackupReplacesItAndItsRow) {
    writeFile(dataDir() + "/ledger.txt", randomBytes(40000, 6));
    writeFile(remote("monday.ulb"), "old");
    writeFile(remote("sunday.ulb"), "keep");
    App().BackupName = "monday";
    auto screen = openScreen(2);

    // Queued before the click, since the overwrite question comes up while the click is still
    // being handled.
    ui.queueAnswer(true);
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)));

    EXPECT_EQ(boxLog(ui),
              (std::vector<std::string>{
                  "ask: Filename already exists on server.  Do you want to overwrite it?",
                  "info: Upload is complete."}));
    // The new archive holds 40000 random bytes, which hardly compress, so any size above 40000
    // rules out the three-byte old file.
    EXPECT_GT(fs::file_size(remote("monday.ulb")), 40000u);
    EXPECT_EQ(readFile(remote("sunday.ulb")), "keep");
    // The old row went; the new one is listed once, last, with the new size.
    ASSERT_EQ(screen->DirList->topLevelItemCount(), 2);
    EXPECT_EQ(screen->DirList->topLevelItem(0)->text(0), QStringLiteral("sunday.ulb"));
    EXPECT_EQ(screen->DirList->topLevelItem(1)->text(0), QStringLiteral("monday.ulb"));
    EXPECT_EQ(screen->DirList->topLevelItem(1)->text(1).toStdString(),
              sizeKB(fs::file_size(remote("monday.ulb"))));
}

// One slot-limit scenario: limitShown is the value lblMaxSlots should reach, and blocked means
// Send is disabled and the limit warning appears.
struct SlotCase {
    const char* what;
    const char* limitFile; // nullptr: no ".limit"
    int backups;
    int limitShown;
    bool blocked;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SlotCase& c, std::ostream* os) {
    *os << c.what;
}

class SlotLimitTest : public BackupScreenTest, public testing::WithParamInterface<SlotCase> {};

// Blocking happens only when the count of backups exceeds the limit: at limit 2, two backups still
// pass and three are blocked.
TEST_P(SlotLimitTest, BlocksTheUploadOverTheLimit) {
    const SlotCase& c = GetParam();
    if (c.limitFile)
        writeFile(remote(".limit"), c.limitFile);
    for (int i = 0; i < c.backups; ++i)
        writeFile(remote("b" + std::to_string(i) + ".ulb"), "x");

    auto screen = openScreen(c.backups);
    // Waits for the exact limit, because openScreen only waits for any value other than "0".
    ASSERT_TRUE(waitFor([&] { return screen->lblMaxSlots->text().toInt() == c.limitShown; }));
    EXPECT_EQ(screen->btnUpload->isEnabled(), !c.blocked) << c.what;
    const std::string warning =
        "Your data storage limit of " + std::to_string(c.limitShown) +
        " backups has been reached.  To upload additional data, you have two options:\n"
        "  1) Delete an older backup file or \n  2) Contact Trevask to order additional storage "
        "space";
    // A blocked case shows exactly one warning box; an open case shows no box at all.
    if (c.blocked)
        EXPECT_EQ(boxLog(ui), std::vector<std::string>{"warning: " + warning}) << c.what;
    else
        EXPECT_TRUE(ui.boxes().empty()) << c.what;
}

// Without a .limit file the limit shown is 12, so 13 backups pass and 14 are blocked.
const SlotCase kSlotCases[] = {
    {"limit 2, two backups: still room", "2\n", 2, 2, false},
    {"limit 2, three backups: blocked", "2\n", 3, 2, true},
    {"no limit file: 12, thirteen backups still allowed", nullptr, 13, 12, false},
    {"no limit file: fourteen backups blocked", nullptr, 14, 12, true},
};

// PrintTo above makes gtest list each instance by its what text.
INSTANTIATE_TEST_SUITE_P(Cases, SlotLimitTest, testing::ValuesIn(kSlotCases));

// One login, then a run of names typed into edSaveAs and sent.
struct NameCase {
    // The raw text put into edSaveAs, spaces included.
    std::string typed;
    int answer; // -1: no question expected; 0 No, 1 Yes
    // True when the name passes every check and frmZip appears.
    bool reachesArchiveStep;
    std::vector<std::string> boxes;
    // The field's text afterwards: ".ulb" is added when the name has no extension, even if the
    // name is then rejected, while a name that already has one, even a bare trailing dot, keeps
    // it.
    std::string fieldAfter;
};

TEST_F(BackupScreenTest, NameChecks) {
    writeFile(remote("monday.ulb"), "x");
    const std::string overwrite =
        "ask: Filename already exists on server.  Do you want to overwrite it?";
    const NameCase cases[] = {
        {"my backup",
         -1,
         false,
         {"warning: Filename cannot contain spaces.", "error: Please enter a valid file name."},
         "my backup.ulb"},
        {"MONDAY", 0, false, {overwrite}, "MONDAY.ulb"},
        {" Monday.ULB ", 0, false, {overwrite}, "Monday.ULB"},
        {"../elsewhere", -1, false, {"error: Please enter a valid file name."}, "../elsewhere.ulb"},
        {"tuesday.", -1, true, {}, "tuesday."},
        {"wednesday.zip", -1, true, {}, "wednesday.zip"},
        // The name checked is the name used: trimmed first, then ".ulb".
        {" trail ", -1, true, {}, "trail.ulb"},
        // Hidden by servers that hide dot files, and the program's own names on the server.
        {".hidden",
         -1,
         false,
         {"error: Please enter a valid file name: a backup name cannot begin with \".\"."},
         ".hidden"},
        {"vaultry-upload-0123456789abcdef.part",
         -1,
         false,
         {"error: Please enter a valid file name: vaultry-upload-0123456789abcdef.part is the "
          "form of an upload in progress."},
         "vaultry-upload-0123456789abcdef.part"},
        {"monday.ulb-previous-0123abcd",
         -1,
         false,
         {"error: Please enter a valid file name: monday.ulb-previous-0123abcd is the form of an "
          "old backup kept while a new one is sent."},
         "monday.ulb-previous-0123abcd"},
        // The archive step writes beside the archive under its name + 7 characters: 248 is
        // the longest name a 255-byte file system holds with it.
        {std::string(244, 'n'), -1, true, {}, std::string(244, 'n') + ".ulb"},
        {std::string(245, 'n'),
         -1,
         false,
         {"error: Please enter a valid file name: this one is too long."},
         std::string(245, 'n') + ".ulb"},
        {std::string(300, 'n'),
         -1,
         false,
         {"error: Please enter a valid file name: this one is too long."},
         std::string(300, 'n') + ".ulb"},
    };
    // All cases share one login and one screen, which works only because every case leaves the
    // screen open and Send enabled.
    auto screen = openScreen(1);
    for (const NameCase& c : cases) {
        // Cleared for each case, so boxLog compares only the boxes this name raised.
        ui.clear();
        if (c.answer >= 0)
            ui.queueAnswer(c.answer == 1);
        bool zipShown = false;
        // The handler is registered only when frmZip is expected, so in the other cases zipShown
        // stays false.
        if (c.reachesArchiveStep)
            // Closed without Go: nothing is packed and the screen stays as it was.
            onModalNamed(QStringLiteral("frmZip"), [&](QWidget* zip) {
                zipShown = true;
                click(zip, QStringLiteral("btnCancel"));
            });
        screen->edSaveAs->setText(QString::fromStdString(c.typed));
        screen->btnUpload->click();
        EXPECT_EQ(zipShown, c.reachesArchiveStep) << c.typed;
        EXPECT_EQ(boxLog(ui), c.boxes) << c.typed;
        EXPECT_EQ(screen->edSaveAs->text().toStdString(), c.fieldAfter) << c.typed;
        EXPECT_TRUE(screen->btnUpload->isEnabled()) << c.typed;
        EXPECT_TRUE(screen->isVisible()) << c.typed;
    }
    EXPECT_FALSE(fs::exists(work("_filecheck")));
    // A cancelled archive step sends nothing, not even for a name that passed every check.
    EXPECT_FALSE(fs::exists(remote("tuesday.")));
    // Destroying the screen must remove what the program kept in the working directory;
    // workEntries ignores the listing and limit copies.
    screen.reset();
    EXPECT_EQ(workEntries(), std::vector<std::string>{}) << "the work folder was left behind";
}

TEST_F(BackupScreenTest, DeletesAndRenamesRemoteBackups) {
    writeFile(remote("a.ulb"), "aaaa");
    writeFile(remote("b.ulb"), "bbbb");
    auto screen = openScreen(2);

    // With no row selected, Delete and Rename each give the same info box and ask nothing.
    screen->DirList->clearSelection();
    screen->btnDelete->click();
    screen->btnRename->click();
    EXPECT_EQ(boxLog(ui), (std::vector<std::string>{"info: A file has not been selected.",
                                                    "info: A file has not been selected."}));

    ui.clear();
    ASSERT_TRUE(selectRow(screen->DirList, "a.ulb"));
    // Answering No keeps the file; the second click with Yes asks the same question again and then
    // deletes it.
    ui.queueAnswer(false);
    screen->btnDelete->click();
    EXPECT_TRUE(fs::exists(remote("a.ulb")));
    ui.queueAnswer(true);
    screen->btnDelete->click();
    EXPECT_EQ(boxLog(ui),
              (std::vector<std::string>{"ask: Are you sure you want to delete file a.ulb?",
                                        "ask: Are you sure you want to delete file a.ulb?"}));
    EXPECT_FALSE(fs::exists(remote("a.ulb")));
    // The deleted row leaves the list, leaving only b.ulb.
    ASSERT_EQ(screen->DirList->topLevelItemCount(), 1);

    ui.clear();
    ASSERT_TRUE(selectRow(screen->DirList, "b.ulb"));
    onModalNamed(QStringLiteral("frmRename"), [](QWidget* rename) {
        // The surrounding spaces are trimmed before the rename, so the server gets c.ulb.
        setText(rename, QStringLiteral("edRenameTo"), QStringLiteral("  c.ulb  "));
        click(rename, QStringLiteral("btnOK"));
    });
    screen->btnRename->click();
    EXPECT_EQ(boxLog(ui), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(remote("b.ulb")));
    EXPECT_EQ(readFile(remote("c.ulb")), "bbbb");
    EXPECT_EQ(screen->DirList->topLevelItem(0)->text(0), QStringLiteral("c.ulb"));

    // A cancelled rename changes nothing and asks the server nothing.
    onModalNamed(QStringLiteral("frmRename"),
                 [](QWidget* rename) { click(rename, QStringLiteral("btnCancel")); });
    screen->btnRename->click();
    EXPECT_TRUE(fs::exists(remote("c.ulb")));
    EXPECT_EQ(screen->DirList->topLevelItem(0)->text(0), QStringLiteral("c.ulb"));
}

// An upload cut half-way goes on by itself: the status line tells of the wait, no message
// comes, and the backup completes whole. pyftpdlib takes the cut for the end of the upload and
// confirms the short file, so going on starts from what it says it holds.
TEST_F(BackupScreenTest, UploadCutHalfWayGoesOnWithTheWaitOnTheStatusLine) {
    // Three million random bytes keep the archive well past the one-million-byte cut point.
    writeFile(dataDir() + "/big.dat", randomBytes(3000000, 3));
    writeFile(remote(".limit"), "5\n");
    App().BackupName = "tuesday";
    // The relay sits between the client and the FTP server, on both its control port and its
    // passive data range.
    FaultRelay relay(m_ftp->port(), m_ftp->pasvLow(), m_ftp->pasvHigh());
    ASSERT_TRUE(relay.running()) << relay.error();
    // serv.ini is rewritten to reach the server through the relay, with passive mode and two
    // retries allowed.
    writeFile(m_settings.file("serv.ini"), "[SERVER]\nport=" + std::to_string(m_ftp->port()) +
                                               "\nhost=" + FaultRelay::kAddress +
                                               "\npassive=1\nbinary=1\ntimeout=20\nretries=2\n");
    // Resets the upward data connection of the STOR transfer after 1000000 bytes, which cuts the
    // upload half-way.
    relay.arm(RelayFault::onData(RelayAction::Reset, RelayDirection::Up, 1000000).of("STOR"));

    auto screen = openScreen(0);
    // Shrinks the real wait between attempts so the test runs quickly; the status text checked
    // below still names 2 s.
    screen->storage().RetryDelayScale = 0.001;
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)))
        << "the screen stayed open";

    EXPECT_EQ(boxLog(ui), std::vector<std::string>{"info: Upload is complete."});
    // The status line keeps the retry message even after the upload completes.
    EXPECT_EQ(screen->lblStatus->text().toStdString(),
              "Connection lost. Trying again in 2 s (attempt 1 of 2)");
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("100%"));
    TempDir unpacked;
    unpackArchive(remote("tuesday.ulb"), unpacked.path(), kPassword);
    EXPECT_TRUE(readFile(unpacked.file("big.dat")) == randomBytes(3000000, 3));
    EXPECT_FALSE(relay.snapshot().fired.empty()) << "the cut never happened";
}

// The upload runs while the archive is packed. Cancelled in the archive window once bytes have
// reached the server, the backup leaves nothing there but what was there, and says nothing: the
// user asked for it. The screen is ready for another try.
TEST_F(BackupScreenTest, CancellingThePackingAfterTheUploadBeganLeavesNothing) {
    // Two 24000000-byte random files keep the packing busy long enough for upload bytes to reach
    // the server first.
    writeFile(dataDir() + "/a.dat", randomBytes(24000000, 4));
    writeFile(dataDir() + "/b.dat", randomBytes(24000000, 5));
    writeFile(remote(".limit"), "5\n");
    writeFile(remote("tuesday.ulb"), "the old backup");
    App().BackupName = "tuesday";

    auto screen = openScreen(1);
    // QPointer goes null when frmZip is destroyed, which is how the wait below sees the window
    // close.
    QPointer<QWidget> zipWindow;
    ui.queueAnswer(true); // overwrite the listed backup
    onModalNamed(QStringLiteral("frmZip"), [&](QWidget* zip) {
        zipWindow = zip;
        click(zip, QStringLiteral("btnGo"));
    });
    bool cancelled = false;
    // Every 5 ms, looks in the remote directory for a non-empty file with the in-progress upload
    // prefix, then clicks Cancel once. The error_code overloads keep the scan from throwing while
    // the server creates or removes that file.
    QTimer watcher;
    watcher.setInterval(5);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (cancelled || !zipWindow)
            return;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(remote(), ec)) {
            if (entry.path().filename().string().rfind("vaultry-upload-", 0) == 0 &&
                entry.file_size(ec) > 0) {
                cancelled = true;
                click(zipWindow, QStringLiteral("btnCancel"));
                return;
            }
        }
    });
    watcher.start();
    screen->btnUpload->click();
    // Waits both for the archive window to go and for Send to be enabled again, that is, for the
    // cancel to be fully handled.
    ASSERT_TRUE(waitFor([&] { return !zipWindow && screen->btnUpload->isEnabled(); },
                        std::chrono::seconds(60)));
    watcher.stop();
    // Lets queued events settle before the screen and the remote directory are inspected.
    drainEvents();

    // When the packing finishes before any bytes show up, the cancel never fired and the scenario
    // was not tested.
    ASSERT_TRUE(cancelled) << "the packing ended before any byte reached the server";
    EXPECT_EQ(boxLog(ui), std::vector<std::string>{"ask: Filename already exists on server.  "
                                                   "Do you want to overwrite it?"});
    EXPECT_TRUE(screen->isVisible());
    EXPECT_TRUE(screen->btnDelete->isEnabled());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(remote()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // Only the limit file and the untouched old backup remain, so the partial upload file has been
    // removed.
    EXPECT_EQ(left, (std::vector<std::string>{".limit", "tuesday.ulb"}));
    EXPECT_EQ(readFile(remote("tuesday.ulb")), "the old backup");
}

TEST_F(BackupScreenTest, ServerThatLosesPartOfTheUploadReplacesNothing) {
    // Shares the fixture's root, so it serves the same remote directory that remote() reads.
    FaultyFtpServer lossy(m_root.path(), kFtpUser, kFtpPassword, {"--truncate-uploads"});
    ASSERT_TRUE(lossy.running()) << lossy.error();
    writeServIni(lossy.port());
    writeFile(dataDir() + "/ledger.txt", randomBytes(50000, 2));
    App().BackupName = "friday";

    auto screen = openScreen(0);
    const QString ownTitle = screen->windowTitle();
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    // The wait is for a box rather than for the screen to close, because a failed upload leaves
    // the screen open.
    ASSERT_TRUE(waitFor([&] { return !ui.boxes().empty(); }, std::chrono::seconds(60)));
    drainEvents();

    // The screen stays, usable for another try.
    EXPECT_TRUE(screen->isVisible());
    EXPECT_TRUE(screen->btnUpload->isEnabled());
    EXPECT_TRUE(screen->btnDelete->isEnabled());
    EXPECT_EQ(screen->windowTitle(), ownTitle);
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_FALSE(screen->UpEstimate->isActive());
    EXPECT_TRUE(screen->lbleta->isHidden());

    // The half that arrived never carried the backup's name and has been removed.
    EXPECT_TRUE(fs::is_empty(remote()));
    EXPECT_FALSE(shown(ui, TBoxKind::Info, "Upload is complete."));
    ASSERT_EQ(ui.boxes().size(), 1u) << ::testing::PrintToString(boxLog(ui));
    const std::string text = ui.boxes()[0].text.toStdString();
    // "... the server lists N bytes, the archive has 2N (or 2N + 1) bytes ..."
    unsigned long long listed = 0, archive = 0;
    ASSERT_EQ(std::sscanf(text.c_str(),
                          "The upload of friday.ulb could not be confirmed: the server lists %llu "
                          "bytes, the archive has %llu bytes.",
                          &listed, &archive),
              2)
        << text;
    EXPECT_EQ(listed, archive / 2);
    EXPECT_NE(text.find(" bytes. No backup on the server was replaced."), std::string::npos)
        << text;
}

// After a failed upload the user tries again on the same screen: the archive kept from the
// first try is sent as it is while the data folder is unchanged, and packed anew once it has
// changed.
struct RetryCase {
    // Names the case in test listings through PrintTo.
    const char* what;
    bool changeData;
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.what;
}

class RetryTest : public BackupScreenTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, SendAgainAfterAFailedUpload) {
    const RetryCase& c = GetParam();
    FaultyFtpServer refusing(m_root.path(), kFtpUser, kFtpPassword, {"--refuse-first-upload"});
    ASSERT_TRUE(refusing.running()) << refusing.error();
    writeServIni(refusing.port());
    writeFile(dataDir() + "/ledger.txt", "first\n");
    writeFile(remote(".limit"), "5\n");
    App().BackupName = "friday";
    auto screen = openScreen(0);
    const QString ownTitle = screen->windowTitle();

    // Every archive window that comes up is counted and answered with Go.
    int packed = 0;
    // The timer polls instead of using onModalNamed because frmZip may appear twice; comparing
    // against the last window seen counts each one only once.
    QPointer<QWidget> lastZip;
    QTimer zipWatch;
    QObject::connect(&zipWatch, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != lastZip && modal->objectName() == QStringLiteral("frmZip") &&
            modal->isVisible()) {
            lastZip = modal;
            ++packed;
            click(modal, QStringLiteral("btnGo"));
        }
    });
    zipWatch.start(10);
    screen->btnUpload->click();
    ASSERT_TRUE(waitFor([&] { return !ui.boxes().empty(); }, std::chrono::seconds(60)));
    drainEvents();
    ASSERT_EQ(ui.boxes().size(), 1u) << ::testing::PrintToString(boxLog(ui));
    const std::string text = ui.boxes()[0].text.toStdString();
    const std::string head =
        "The backup friday.ulb was not completed: 451 Local error in processing.\n"
        "The local archive is kept as ";
    ASSERT_EQ(text.rfind(head, 0), 0u) << text;
    // The path runs from the end of head to the message's last character, which is left out.
    const std::string archive = text.substr(head.size(), text.size() - head.size() - 1);
    const std::string firstArchive = readFile(archive);
    // The kept archive must be non-empty so the byte comparison after the retry means something.
    ASSERT_FALSE(firstArchive.empty());

    // Usable again: Send, Delete and Rename, and a progress display back at nothing.
    EXPECT_EQ(packed, 1);
    EXPECT_TRUE(screen->isVisible());
    EXPECT_TRUE(screen->btnUpload->isEnabled());
    EXPECT_TRUE(screen->btnDelete->isEnabled());
    EXPECT_TRUE(screen->btnRename->isEnabled());
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_EQ(screen->lblelap->text(), QStringLiteral("0"));
    EXPECT_EQ(screen->windowTitle(), ownTitle);
    EXPECT_FALSE(fs::exists(remote("friday.ulb")));

    if (c.changeData)
        writeFile(dataDir() + "/ledger.txt", "second\n");
    ui.clear();
    screen->btnUpload->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)))
        << ::testing::PrintToString(boxLog(ui));
    EXPECT_EQ(boxLog(ui), std::vector<std::string>{"info: Upload is complete."});
    // One packing means the kept archive was sent again; two means a changed data folder caused a
    // fresh one.
    EXPECT_EQ(packed, c.changeData ? 2 : 1) << c.what;
    if (!c.changeData) {
        // Byte-identical to the first archive, so it was not packed again.
        EXPECT_EQ(readFile(remote("friday.ulb")), firstArchive) << "not the kept archive";
    } else {
        TempDir unpacked;
        unpackArchive(remote("friday.ulb"), unpacked.path(), kPassword);
        EXPECT_EQ(readFile(unpacked.file("ledger.txt")), "second\n");
    }
    screen.reset();
    // The kept archive is deleted once the screen is destroyed.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(workEntries(), std::vector<std::string>{}) << "the work folder was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryTest,
                         testing::Values(RetryCase{"data folder unchanged: the kept archive",
                                                   false},
                                         RetryCase{"data folder changed: packed again", true}));

TEST_F(BackupScreenTest, NoServerMeansCannotConnectAndTheScreenCloses) {
    // No server listens on this free port, so the connection fails after the login.
    writeServIni(freeLoopbackPort());
    answerLogin();
    TfrmToUlvo screen;
    screen.show();
    ASSERT_TRUE(waitFor([&] { return !screen.isVisible(); }, std::chrono::seconds(60)));
    ASSERT_FALSE(ui.boxes().empty());
    EXPECT_EQ(boxLog(ui).back(), "error: Cannot connect to server.");
    EXPECT_EQ(screen.DirList->topLevelItemCount(), 0);
}

TEST_F(BackupScreenTest, MissingDataDirectoryEndsTheRun) {
    // Pointing DataDir at a folder that does not exist makes the screen's constructor report it
    // and request termination, without starting Timer1.
    App().DataDir = dataDir() + "/missing";
    {
        // Scoped so the screen is destroyed before the termination state and the boxes are
        // checked.
        TfrmToUlvo screen;
        EXPECT_FALSE(screen.Timer1->isActive());
    }
    EXPECT_TRUE(App().Terminating());
    // Clears the termination request so that later tests are not affected.
    undoTermination();
    EXPECT_EQ(boxLog(ui),
              std::vector<std::string>{"error: Directory " + dataDir() + "/missing not found."});
}

// Cancelling the login closes the screen and raises no box.
TEST_F(BackupScreenTest, CancelledLoginClosesWithoutAWord) {
    onModalNamed(QStringLiteral("frmLogin"),
                 [](QWidget* login) { click(login, QStringLiteral("btnCancel")); });
    TfrmToUlvo screen;
    screen.show();
    ASSERT_TRUE(waitFor([&] { return !screen.isVisible(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(ui.boxes().empty());
}

} // namespace
} // namespace screens_test
