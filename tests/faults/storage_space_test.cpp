// A working folder without room, through the screens as the user meets it: one box that names the
// local cause, and a screen that still shows what the server has and stays usable.
#include "app/app_state.h"
#include "screens/dir_list.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"
#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/login_service.h"
#include "support/modal_driver.h"
#include "support/small_disk.h"
#include "support/termination.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// 4 << 20 is 4,194,304 bytes, the size asked of the small disk that holds the working folder.
constexpr std::uint64_t kDiskBytes = 4 << 20;
// The exact cause text every expected box carries for a full disk; the checks compare whole
// messages, so any other wording fails them.
const std::string kNoSpace = "No space left on device";

// The working directory is a folder on the small disk while the object lives.
class WorkingFolderOn {
public:
    // m_previous is taken from the current folder before the body moves into the new one, so the
    // destructor can go back; copying is deleted so only one object ever restores it.
    explicit WorkingFolderOn(const std::string& folder) : m_previous(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolderOn() { fs::current_path(m_previous); }
    WorkingFolderOn(const WorkingFolderOn&) = delete;
    WorkingFolderOn& operator=(const WorkingFolderOn&) = delete;

private:
    fs::path m_previous;
};

// The files under the working folder, but for the listing and limit copies that the program
// keeps there by name.
std::vector<std::string> filesUnder(const std::string& folder) {
    std::vector<std::string> files;
    // Names are relative to the folder, so a file directly in it reads as its bare name;
    // directories themselves are never listed.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_regular_file() && name != "ftpdir.txt" && name != "limit.txt")
            files.push_back(name);
    }
    return files;
}

class StorageSpaceTest : public testing::Test {
protected:
    // Order matters: the settings folder and serv.ini with the FTP server's port must exist before
    // any screen reads them, and the working folder moves onto the small disk only as the last
    // step.
    void SetUp() override {
        // An unusable small disk skips the test instead of failing it; gtest does not run the body
        // after a skip in SetUp.
        if (!m_disk.skipReason().empty())
            GTEST_SKIP() << m_disk.skipReason();
        undoTermination();
        ::setenv("VAULTRY_SETTINGS_DIR", m_settings.path().c_str(), 1);
        fs::create_directories(m_root.file("alice"));
        m_ftp = std::make_unique<PyFtpServer>(m_root.path(), "storeAlice", "Store_Pass1");
        ASSERT_TRUE(m_ftp->running()) << m_ftp->error();
        // The port is only known once the server runs, so serv.ini is written after it has
        // started.
        writeFile(m_settings.file("serv.ini"), "[SERVER]\nport=" + std::to_string(m_ftp->port()) +
                                                   "\nhost=127.0.0.1\npassive=1\nbinary=1\n"
                                                   "timeout=20\n");
        m_login = std::make_unique<LoginService>(
            std::vector<LoginAccount>{{"alice", "pw-alice", "storeAlice", "Store_Pass1", 5}});
        ASSERT_TRUE(m_login->running()) << m_login->error();
        m_login->exportLoginHost();
        App().DataDir = m_data.path();
        App().BackupName = "friday";
        App().Password.clear();
        m_here = std::make_unique<WorkingFolderOn>(m_disk.path());
    }
    void TearDown() override {
        // The working folder is restored first, while the small disk, declared first and so
        // destroyed last, still exists.
        m_here.reset();
        App().HideNotice();
        ::unsetenv("VAULTRY_SETTINGS_DIR");
    }

    std::string remote(const std::string& name) const { return m_root.file("alice/" + name); }

    // Registers a reply for the dialog named frmLogin; each test calls it before showing a screen,
    // so the reply is already waiting when that dialog opens.
    static void answerLogin() {
        onModalNamed(QStringLiteral("frmLogin"), [](QWidget* login) {
            setText(login, QStringLiteral("edUsername"), QStringLiteral("alice"));
            setText(login, QStringLiteral("edPassword"), QStringLiteral("pw-alice"));
            click(login, QStringLiteral("btnOK"));
        });
    }

    // Declared first so it is built before and torn down after every other member, including the
    // object that keeps the working folder on it.
    SmallDisk m_disk{kDiskBytes};
    UiRecorder ui;
    TempDir m_settings;
    TempDir m_root;
    TempDir m_data;
    std::unique_ptr<PyFtpServer> m_ftp;
    std::unique_ptr<LoginService> m_login;
    std::unique_ptr<WorkingFolderOn> m_here;
};

// ---- The working folder is full before the screen starts ----

enum class Screen { Backup, Restore };

class FullAtStartTest : public StorageSpaceTest, public testing::WithParamInterface<Screen> {};

TEST_P(FullAtStartTest, OneBoxAndTheServersList) {
    writeFile(remote("monday.ulb"), "monday");
    writeFile(remote("sunday.ulb"), "sunday");
    // The server states a limit of 5, which the backup screen must later show in lblMaxSlots.
    writeFile(remote(".limit"), "5\n");
    // The disk is filled before the screen exists, so the local copy of the listing already finds
    // no room; the test stops here if filling fails.
    ASSERT_TRUE(m_disk.fillLeaving(0));
    answerLogin();
    std::unique_ptr<TfrmBase> screen;
    std::function<bool()> started;
    if (GetParam() == Screen::Backup) {
        App().Mode = "BACKUP";
        auto* backup = new TfrmToUlvo;
        screen.reset(backup);
        // The backup screen counts as started once its limit label leaves "0", the restore screen
        // once its Next button is enabled.
        started = [backup] { return backup->lblMaxSlots->text() != QStringLiteral("0"); };
    } else {
        App().Mode = "RESTORE";
        auto* restore = new TfrmFromUlvo;
        screen.reset(restore);
        started = [restore] { return restore->btnDownloadNext->isEnabled(); };
    }
    screen->show();
    ASSERT_TRUE(waitFor(started, std::chrono::seconds(30)));
    // Lets queued events run so any late box is recorded before the texts are compared.
    drainEvents();

    // Exactly one text: the listing copy that could not be written, the full working-folder path
    // and the disk's cause.
    EXPECT_EQ(ui.allTexts(), std::vector<std::string>{"Cannot write ftpdir.txt in the working "
                                                      "folder " +
                                                      m_disk.path() + ": " + kNoSpace + "."});
    EXPECT_EQ(ui.boxes().front().kind, TBoxKind::Error);
    const auto* list = screen->findChild<QTreeWidget*>(QStringLiteral("DirList"));
    EXPECT_EQ(dir_list::captions(list), (std::vector<std::string>{"monday.ulb", "sunday.ulb"}));
    if (auto* backup = qobject_cast<TfrmToUlvo*>(screen.get())) {
        // The limit came through too: nothing blames it, and there is room to send.
        EXPECT_EQ(backup->lblMaxSlots->text(), QStringLiteral("5"));
        EXPECT_TRUE(backup->btnUpload->isEnabled());
    }
    EXPECT_TRUE(screen->isVisible());
    // No cut-off copy is left to pass for a listing or a limit.
    EXPECT_FALSE(fs::exists("ftpdir.txt"));
    EXPECT_FALSE(fs::exists("limit.txt"));
}

INSTANTIATE_TEST_SUITE_P(Screens, FullAtStartTest, testing::Values(Screen::Backup, Screen::Restore),
                         [](const testing::TestParamInfo<Screen>& row) {
                             // Names the two runs Backup and Restore in the test output.
                             return std::string(row.param == Screen::Backup ? "Backup" : "Restore");
                         });

// ---- The working folder fills while a backup is downloaded ----

TEST_F(StorageSpaceTest, FillsWhileDownloadingThenDownloadsOnceThereIsRoom) {
    App().Mode = "RESTORE";
    const std::string backup = randomBytes(3000000, 21);
    writeFile(remote("big.ulb"), backup);
    answerLogin();
    TfrmFromUlvo screen;
    screen.show();
    ASSERT_TRUE(
        waitFor([&] { return screen.btnDownloadNext->isEnabled(); }, std::chrono::seconds(30)));
    ASSERT_EQ(dir_list::captions(screen.DirList), std::vector<std::string>{"big.ulb"});
    // No box may exist yet, so any box seen later comes from the full disk.
    ASSERT_TRUE(ui.boxes().empty()) << ::testing::PrintToString(ui.allTexts());
    // Saved so the title after the failure can be compared with the screen's own.
    const QString ownTitle = screen.windowTitle();
    // The 1 << 20 = 1,048,576 bytes asked to be left free are far below the 3,000,000-byte backup,
    // so the download outgrows the room.
    ASSERT_TRUE(m_disk.fillLeaving(1 << 20));

    screen.DirList->topLevelItem(0)->setSelected(true);
    screen.btnDownloadNext->click();
    screen.btnDownloadStart->click();
    // Lets the failed download's events finish before anything is checked.
    drainEvents();

    // Our own cause, not the server's answer to the connection we shut.
    EXPECT_EQ(ui.allTexts(),
              std::vector<std::string>{"Cannot write the file " + screen.downloadFolder() +
                                       "/big.ulb: " + kNoSpace + "."});
    // The download page is usable again: nothing runs, nothing counts on.
    EXPECT_EQ(screen.pgcMain->currentWidget(), screen.TabSheet2);
    EXPECT_EQ(screen.btnClose1->text(), QStringLiteral("Close"));
    EXPECT_TRUE(screen.btnDownloadStart->isEnabled());
    EXPECT_TRUE(screen.btnBack->isEnabled());
    EXPECT_FALSE(screen.DownEstimate->isActive());
    EXPECT_TRUE(screen.lbleta->isHidden());
    EXPECT_TRUE(screen.lblelap->isHidden());
    EXPECT_EQ(screen.ProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_EQ(screen.ProgressBar->width(), 0);
    EXPECT_EQ(screen.windowTitle(), ownTitle);
    // filesUnder leaves out ftpdir.txt and limit.txt, so any other file left on the disk fails
    // this check.
    EXPECT_EQ(filesUnder(m_disk.path()), std::vector<std::string>{})
        << "a partial download was left behind";

    // Room again: the same button downloads it whole.
    ui.clear();
    m_disk.unfill();
    // The same Start button, with no new selection and no step back, must work once there is room.
    screen.btnDownloadStart->click();
    ASSERT_EQ(screen.pgcMain->currentWidget(), screen.TabSheet3)
        << ::testing::PrintToString(ui.allTexts());
    // The saved file must equal, byte for byte, what the server holds.
    EXPECT_EQ(readFile(screen.downloadFolder() + "/big.ulb"), backup);
    EXPECT_TRUE(ui.boxes().empty()) << ::testing::PrintToString(ui.allTexts());
}

} // namespace
