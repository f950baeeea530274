// What the user is left with when a backup or a restore meets an ordinary mistake or fault:
// each row names the fault, the boxes the user sees (exact texts) and what is left afterwards:
// the working directory's files byte for byte, the remote directory, and the data folder's
// tree, which a backup never changes.
#include "screens/screen_fixture.h"

#include "app/app_state.h"
#include "archive/zip_engine.h"
#include "screens/dir_list.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"
#include "storage/storage_client.h"
#include "support/modal_driver.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace testing_support;
namespace fs = std::filesystem;

namespace screens_test {
namespace {

// Names, kinds and bytes of everything under `folder`, as one hash.
std::string treeHash(const std::string& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(entry.path(), folder).generic_string();
        lines.push_back(entry.is_directory() ? rel + "/"
                                             : rel + "\n" + readFile(entry.path().string()));
    }
    std::sort(lines.begin(), lines.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const std::string& line : lines)
        hash.addData(QByteArray::fromStdString(line + '\0'));
    return hash.result().toHex().toStdString();
}

// The remote directory's names, with the program's cut-off uploads shown as one marker.
std::vector<std::string> remoteNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        names.push_back(name.rfind("vaultry-upload-", 0) == 0 ? "<upload temp>" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The entries of a backup archive, unpacked with the login password.
std::map<std::string, std::string> unpack(const std::string& archive, const std::string& password) {
    TempDir into;
    TUnzipCtl unzip;
    unzip.ZipFile = archive;
    unzip.Destination = into.path();
    unzip.DecryptFlag = true;
    unzip.DecryptCode = password;
    unzip.setAction(TUnzipCtl::ActionExtract);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(into.path()))
        files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

enum class During {
    Nothing,
    CloseWindow,  // the user closes the screen while the upload runs
    KillServer,   // the server goes away while the upload runs
    PressDelete,  // the user tries Delete and Rename while the upload runs
    GoneBeforeGo, // the server goes away while the user is in the archive window
};

struct BackupRow {
    const char* fault;
    std::vector<std::string> server; // options of tests/screens/test_ftpd.py
    const char* typed;
    bool asksOverwrite;
    During during;
    std::vector<std::string> boxes; // exact; "#" stands for any run of digits
    // Afterwards, on the server: the names, and whether `sent` holds the new backup (else
    // "monday.ulb" still holds the old one's bytes).
    std::vector<std::string> remote;
    const char* sent;
    // The user stays in the archive window until the server has closed the idle session.
    bool idleUntilClosed = false;
};

void PrintTo(const BackupRow& row, std::ostream* os) {
    *os << row.fault;
}

std::string digitsAsHash(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (out.empty() || out.back() != '#')
                out += '#';
        } else {
            out += c;
        }
    }
    return out;
}

const char* const kOverwrite =
    "ask: Filename already exists on server.  Do you want to overwrite it?";
const char* const kComplete = "info: Upload is complete.";
const std::string kOldBackup = "old backup: the only good copy";
const std::string kUserSettings = "[user]\nmine=1\n";

class BackupLossTest : public ScreenTest, public testing::WithParamInterface<BackupRow> {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        App().Mode = "BACKUP";
        // Incompressible, so a slowed server takes a few seconds for it.
        writeFile(dataDir() + "/ledger.dat", randomBytes(600000, 11));
        writeFile(dataDir() + "/settings.ini", "[data]\n");
        writeFile(work("settings.ini"), kUserSettings);
        writeFile(remote("monday.ulb"), kOldBackup);
        writeFile(remote("sunday.ulb"), "sunday");
    }

    // The upload's own file is on the server and has bytes in it.
    bool partOnServer() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(remote(), ec))
            if (entry.path().filename().string().rfind("vaultry-upload-", 0) == 0 &&
                entry.file_size(ec) > 0)
                return true;
        return false;
    }

    std::unique_ptr<TfrmToUlvo> openScreen() {
        answerLogin();
        auto screen = std::make_unique<TfrmToUlvo>();
        screen->show();
        EXPECT_TRUE(waitForList(screen.get(), 2)) << "rows never arrived";
        EXPECT_TRUE(waitFor([&] { return screen->lblMaxSlots->text() != QStringLiteral("0"); },
                            std::chrono::seconds(30)));
        return screen;
    }
};

TEST_P(BackupLossTest, LeavesNothingLost) {
    const BackupRow& row = GetParam();
    std::unique_ptr<FaultyFtpServer> faulty;
    if (!row.server.empty()) {
        faulty =
            std::make_unique<FaultyFtpServer>(m_root.path(), kFtpUser, kFtpPassword, row.server);
        ASSERT_TRUE(faulty->running()) << faulty->error();
        writeServIni(faulty->port());
    }
    const std::string dataBefore = treeHash(dataDir());
    App().BackupName = row.typed;
    auto screen = openScreen();

    if (row.asksOverwrite)
        ui.queueAnswer(true);
    onModalNamed(QStringLiteral("frmZip"), [&](QWidget* zip) {
        if (row.idleUntilClosed) {
            EXPECT_TRUE(
                waitFor([&] { return !screen->storage().Online; }, std::chrono::seconds(30)))
                << "the server never closed the idle session";
        }
        if (row.during == During::GoneBeforeGo)
            faulty->stop();
        click(zip, QStringLiteral("btnGo"));
    });
    bool acted = row.during == During::Nothing || row.during == During::GoneBeforeGo;
    bool refusedWhileBusy = true;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        // Strike while bytes are arriving on the server: some have, not all.
        if (acted || !partOnServer())
            return;
        acted = true;
        switch (row.during) {
        case During::CloseWindow:
            screen->close();
            break;
        case During::KillServer:
            faulty->stop();
            break;
        case During::PressDelete: {
            refusedWhileBusy = !screen->btnDelete->isEnabled() && !screen->btnRename->isEnabled();
            EXPECT_TRUE(selectRow(screen->DirList, "sunday.ulb"));
            const auto boxesBefore = ui.boxes().size();
            screen->btnDeleteClick();
            screen->btnRenameClick();
            refusedWhileBusy = refusedWhileBusy && ui.boxes().size() == boxesBefore;
            break;
        }
        case During::Nothing:
        case During::GoneBeforeGo:
            break;
        }
    });
    watcher.start();
    screen->btnUpload->click();
    if (row.during == During::GoneBeforeGo) {
        // Nothing was sent; the screen stays, usable, until the user closes it.
        ASSERT_TRUE(waitFor([&] { return !ui.boxes().empty(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(screen->btnUpload->isEnabled());
        screen->close();
    }
    // A backup that fails ends in its error box; the screen stays, usable for another try,
    // until the user closes it.
    ASSERT_TRUE(waitFor(
        [&] {
            return !screen->isVisible() ||
                   (acted && !ui.texts(TBoxKind::Error).empty() && screen->btnUpload->isEnabled());
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(boxLog(ui));
    if (screen->isVisible()) {
        EXPECT_TRUE(screen->btnDelete->isEnabled());
        EXPECT_FALSE(screen->UpEstimate->isActive());
        screen->close();
    }
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)))
        << ::testing::PrintToString(boxLog(ui));
    EXPECT_TRUE(acted) << "the upload ended before the fault could strike";
    EXPECT_TRUE(refusedWhileBusy) << "Delete or Rename reached the busy connection";
    const std::vector<QString> rows = [&] {
        std::vector<QString> captions;
        captions.reserve(static_cast<std::size_t>(screen->DirList->topLevelItemCount()));
        for (int i = 0; i < screen->DirList->topLevelItemCount(); ++i)
            captions.push_back(screen->DirList->topLevelItem(i)->text(0));
        return captions;
    }();
    screen.reset();

    // What the user saw.
    // A failed upload keeps its archive and names it: it is checked and then cleared away, so
    // that nothing else of ours is left.
    std::vector<std::string> seen;
    const std::string kept = "\nThe local archive is kept as ";
    for (std::string line : boxLog(ui)) {
        const std::size_t at = line.find(kept);
        if (at != std::string::npos && line.back() == '.') {
            const std::string archive =
                line.substr(at + kept.size(), line.size() - at - kept.size() - 1);
            EXPECT_TRUE(fs::exists(archive)) << archive;
            fs::remove_all(fs::path(archive).parent_path());
            line = line.substr(0, at + kept.size()) + "<archive>.";
        }
        seen.push_back(digitsAsHash(line));
    }
    EXPECT_EQ(seen, row.boxes);

    // What is left: the working directory holds the user's file untouched and nothing of ours;
    // the data folder is as it was.
    EXPECT_EQ(workEntries(), std::vector<std::string>{"settings.ini"});
    EXPECT_EQ(readFile(work("settings.ini")), kUserSettings);
    EXPECT_EQ(treeHash(dataDir()), dataBefore);
    EXPECT_EQ(remoteNames(remote()), row.remote);
    EXPECT_EQ(readFile(remote("sunday.ulb")), "sunday");
    if (row.sent) {
        const auto files = unpack(remote(row.sent), kPassword);
        EXPECT_EQ(files.size(), 2u);
        EXPECT_EQ(files.count("ledger.dat") ? files.at("ledger.dat") : "", randomBytes(600000, 11));
        EXPECT_EQ(files.count("settings.ini") ? files.at("settings.ini") : "", "[data]\n");
        // The new row is listed once.
        EXPECT_EQ(std::count(rows.begin(), rows.end(), QString::fromLatin1(row.sent)), 1);
    }
    if (!row.sent || std::string(row.sent) != "monday.ulb") {
        EXPECT_EQ(readFile(remote("monday.ulb")), kOldBackup) << "the old backup was touched";
    }

    // A cut-off upload left on the server is no backup: the next start neither shows nor
    // counts it, and removes it.
    if (std::find(row.remote.begin(), row.remote.end(), "<upload temp>") != row.remote.end()) {
        faulty.reset();
        writeServIni(m_ftp->port());
        ui.clear();
        auto again = openScreen();
        ASSERT_EQ(again->DirList->topLevelItemCount(), 2);
        EXPECT_EQ(again->DirList->topLevelItem(0)->text(0), QStringLiteral("monday.ulb"));
        EXPECT_EQ(again->DirList->topLevelItem(1)->text(0), QStringLiteral("sunday.ulb"));
        EXPECT_EQ(remoteNames(remote()), (std::vector<std::string>{"monday.ulb", "sunday.ulb"}));
        EXPECT_EQ(boxLog(ui), std::vector<std::string>{});
    }
}

const BackupRow kBackupRows[] = {
    {"backup named like a file in the working directory",
     {},
     "settings.ini",
     false,
     During::Nothing,
     {kComplete},
     {"monday.ulb", "settings.ini", "sunday.ulb"},
     "settings.ini"},
    {"typed name with blanks around it: the trimmed name is sent and listed",
     {},
     "  trail  ",
     false,
     During::Nothing,
     {kComplete},
     {"monday.ulb", "sunday.ulb", "trail.ulb"},
     "trail.ulb"},
    {"overwrite on a server that refuses to rename over a file",
     {"--no-rename-over"},
     "monday",
     true,
     During::Nothing,
     {kOverwrite, kComplete},
     {"monday.ulb", "sunday.ulb"},
     "monday.ulb"},
    {"overwrite on a server that will not give the upload its name: the old backup is put back",
     {"--no-rename-over", "--refuse-naming-uploads"},
     "monday",
     true,
     During::Nothing,
     {kOverwrite, "error: The backup monday.ulb could not be put in place: # Renaming refused. "
                  "No backup on the server was replaced."},
     {"monday.ulb", "sunday.ulb"},
     nullptr},
    {"overwrite on a server that keeps half of the upload",
     {"--truncate-uploads"},
     "monday",
     true,
     During::Nothing,
     {kOverwrite, "error: The upload of monday.ulb could not be confirmed: the server lists # "
                  "bytes, the archive has # bytes. No backup on the server was replaced."},
     {"monday.ulb", "sunday.ulb"},
     nullptr},
    {"overwrite, then the server goes away mid-upload",
     {"--rate", "150000"},
     "monday",
     true,
     During::KillServer,
     {kOverwrite, "error: The backup monday.ulb was not completed: # Control connection "
                  "closed.\nThe local archive is kept as <archive>."},
     {"<upload temp>", "monday.ulb", "sunday.ulb"},
     nullptr},
    {"overwrite, then the window is closed mid-upload",
     {"--rate", "150000"},
     "monday",
     true,
     During::CloseWindow,
     {kOverwrite},
     {"<upload temp>", "monday.ulb", "sunday.ulb"},
     nullptr},
    {"Delete and Rename pressed while the upload runs",
     {"--rate", "150000"},
     "tuesday",
     false,
     During::PressDelete,
     {kComplete},
     {"monday.ulb", "sunday.ulb", "tuesday.ulb"},
     "tuesday.ulb"},
    {"the server closes the session while the user is in the archive window",
     {"--idle-timeout", "2"},
     "tuesday",
     false,
     During::Nothing,
     {kComplete},
     {"monday.ulb", "sunday.ulb", "tuesday.ulb"},
     "tuesday.ulb",
     true},
    {"the server is gone when the user presses Go: nothing is sent, one message",
     {"--idle-timeout", "2"},
     "tuesday",
     false,
     During::GoneBeforeGo,
     {"error: Cannot connect to server.\n# Connection refused (Winsock error #)"},
     {"monday.ulb", "sunday.ulb"},
     nullptr,
     true},
};

INSTANTIATE_TEST_SUITE_P(Rows, BackupLossTest, testing::ValuesIn(kBackupRows));

// The host may start the program inside the data folder: a backup named like one of its files
// packs that file as it is and leaves the folder exactly as it was (but for the listing copy the
// program keeps in its working directory by name).
TEST_F(BackupLossTest, StartedInsideTheDataFolder) {
    App().DataDir = m_work.path();
    writeFile(work("ledger.dat"), "ledger");
    const auto treeWithoutListing = [&] {
        fs::remove(work("ftpdir.txt"));
        return treeHash(m_work.path());
    };
    const std::string before = treeWithoutListing();
    App().BackupName = "settings.ini";
    auto screen = openScreen();
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)));
    screen.reset();

    EXPECT_EQ(boxLog(ui), std::vector<std::string>{kComplete});
    EXPECT_EQ(treeWithoutListing(), before);
    auto files = unpack(remote("settings.ini"), kPassword);
    EXPECT_EQ(files["settings.ini"], kUserSettings);
    EXPECT_EQ(files["ledger.dat"], "ledger");
}

// A server that lets the old backup be moved aside and then refuses every other renaming: the
// old backup's bytes stay on the server under the aside name, which the one message names, and
// the upload that could not take its name is not left behind.
TEST_F(BackupLossTest, OldBackupKeptAsideWhenNeitherNameCanBeGiven) {
    FaultyFtpServer faulty(m_root.path(), kFtpUser, kFtpPassword,
                           {"--no-rename-over", "--refuse-naming-uploads", "--refuse-naming-back"});
    ASSERT_TRUE(faulty.running()) << faulty.error();
    writeServIni(faulty.port());
    App().BackupName = "monday";
    auto screen = openScreen();
    ui.queueAnswer(true);
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    ASSERT_TRUE(
        waitFor([&] { return !ui.texts(TBoxKind::Error).empty(); }, std::chrono::seconds(60)))
        << ::testing::PrintToString(boxLog(ui));
    // The screen stays usable, and its list shows the old backup under the name it has now.
    EXPECT_TRUE(screen->btnUpload->isEnabled());
    const std::vector<std::string> rows = dir_list::captions(screen->DirList);
    screen.reset();

    std::string aside;
    for (const std::string& name : remoteNames(remote()))
        if (name.rfind("monday.ulb-previous-", 0) == 0)
            aside = name;
    ASSERT_EQ(aside.size(), std::string("monday.ulb-previous-").size() + 8) << aside;
    EXPECT_EQ(remoteNames(remote()), (std::vector<std::string>{aside, "sunday.ulb"}));
    EXPECT_EQ(readFile(remote(aside)), kOldBackup);
    EXPECT_EQ(boxLog(ui),
              (std::vector<std::string>{
                  kOverwrite, "error: The old backup monday.ulb is now on the server as " + aside +
                                  ", but the new one could not be given its name: 550 "
                                  "Renaming refused. The new one was not kept."}));
    EXPECT_EQ(rows, (std::vector<std::string>{aside, "sunday.ulb"}));
    EXPECT_EQ(workEntries(), std::vector<std::string>{"settings.ini"});
}

// A server that will not delete the old backup moved aside during an overwrite: the completion
// box says so and names the copy. The next start, with a server that allows it, deletes that copy
// (its backup is listed again), but not one whose backup is missing: that is the only copy.
TEST_F(BackupLossTest, OldCopyTheServerWouldNotDeleteGoesAtTheNextStart) {
    const std::string onlyCopy = "friday.ulb-previous-0123abcd";
    writeFile(remote(onlyCopy), "friday's only copy");
    auto faulty = std::make_unique<FaultyFtpServer>(
        m_root.path(), kFtpUser, kFtpPassword,
        std::vector<std::string>{"--no-rename-over", "--refuse-deleting-aside"});
    ASSERT_TRUE(faulty->running()) << faulty->error();
    writeServIni(faulty->port());
    App().BackupName = "monday";
    answerLogin();
    auto screen = std::make_unique<TfrmToUlvo>();
    screen->show();
    ASSERT_TRUE(waitForList(screen.get(), 3));
    ASSERT_TRUE(waitFor([&] { return screen->lblMaxSlots->text() != QStringLiteral("0"); },
                        std::chrono::seconds(30)));
    ui.queueAnswer(true);
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    ASSERT_TRUE(waitFor([&] { return !screen->isVisible(); }, std::chrono::seconds(60)))
        << ::testing::PrintToString(boxLog(ui));
    screen.reset();

    std::string aside;
    for (const std::string& name : remoteNames(remote()))
        if (name.rfind("monday.ulb-previous-", 0) == 0)
            aside = name;
    ASSERT_FALSE(aside.empty()) << "the old copy is gone although the server refused";
    EXPECT_EQ(readFile(remote(aside)), kOldBackup);
    EXPECT_EQ(boxLog(ui), (std::vector<std::string>{
                              kOverwrite, "info: Upload is complete.\nThe old copy of monday.ulb "
                                          "is still on the server as " +
                                              aside +
                                              ", as the server would not delete it: 550 "
                                              "Deleting refused. It is deleted when the next "
                                              "backup starts."}));

    faulty.reset();
    writeServIni(m_ftp->port());
    ui.clear();
    answerLogin();
    auto again = std::make_unique<TfrmToUlvo>();
    again->show();
    ASSERT_TRUE(waitFor([&] { return again->lblMaxSlots->text() == QStringLiteral("12"); },
                        std::chrono::seconds(30)));
    std::vector<std::string> rows = dir_list::captions(again->DirList);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{onlyCopy, "monday.ulb", "sunday.ulb"}));
    EXPECT_EQ(remoteNames(remote()),
              (std::vector<std::string>{onlyCopy, "monday.ulb", "sunday.ulb"}));
    EXPECT_EQ(readFile(remote(onlyCopy)), "friday's only copy");
    EXPECT_TRUE(ui.boxes().empty()) << ::testing::PrintToString(boxLog(ui));
}

class RestoreLossTest : public ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        App().Mode = "RESTORE";
    }
};

// A backup named like a file in the working directory: the download lands in the program's
// own folder, the user's file keeps its bytes, and nothing of ours is left.
TEST_F(RestoreLossTest, DownloadNeverMeetsAFileOfTheUser) {
    TempDir source;
    writeFile(source.file("ledger.txt"), "from the backup\n");
    packArchive(source.path(), remote("notes.txt"), kPassword);
    writeFile(work("notes.txt"), "the user's own notes\n");
    // A cut-off upload of an earlier run is not offered for restore.
    writeFile(remote("vaultry-upload-0123456789abcdef.part"), "partial");
    answerLogin();
    TfrmFromUlvo screen;
    screen.show();
    ASSERT_TRUE(waitForList(&screen, 1));
    ASSERT_TRUE(selectRow(screen.DirList, "notes.txt"));
    screen.btnDownloadNext->click();
    screen.btnDownloadStart->click();
    ASSERT_EQ(screen.pgcMain->currentWidget(), screen.TabSheet3)
        << ::testing::PrintToString(boxLog(ui));
    EXPECT_EQ(readFile(work("notes.txt")), "the user's own notes\n");

    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen.btnRestoreToCurrentDataDir->click();
    ASSERT_TRUE(waitFor([&] { return !screen.isVisible(); }));

    EXPECT_EQ(boxLog(ui), std::vector<std::string>{"info: Complete Restore is finished."});
    EXPECT_EQ(readFile(work("notes.txt")), "the user's own notes\n");
    EXPECT_EQ(readFile(dataDir() + "/ledger.txt"), "from the backup\n");
    EXPECT_EQ(workEntries(), (std::vector<std::string>{"RestoreComplete.txt", "notes.txt"}));
    EXPECT_EQ(remoteNames(remote()), (std::vector<std::string>{"<upload temp>", "notes.txt"}));
}

// A listing that fails (passive mode refused) shows no rows from an earlier run's listing copy,
// and the slot check does not count them.
TEST_F(RestoreLossTest, FailedListingShowsNoOldRows) {
    FaultyFtpServer refusing(m_root.path(), kFtpUser, kFtpPassword, {"--refuse-passive"});
    ASSERT_TRUE(refusing.running()) << refusing.error();
    writeServIni(refusing.port());
    writeFile(remote("real.ulb"), "x");
    std::string stale;
    for (int i = 0; i < 20; ++i)
        stale += "-rw-r--r--   1 owner    group        2048 Mar 04  2023 ghost" +
                 std::to_string(i) + ".ulb\r\n";
    writeFile(work("ftpdir.txt"), stale);

    for (const char* mode : {"RESTORE", "BACKUP"}) {
        App().Mode = mode;
        ui.clear();
        answerLogin();
        std::unique_ptr<TfrmBase> screen;
        if (std::string(mode) == "RESTORE")
            screen = std::make_unique<TfrmFromUlvo>();
        else
            screen = std::make_unique<TfrmToUlvo>();
        screen->show();
        auto* list = screen->findChild<QTreeWidget*>(QStringLiteral("DirList"));
        // Listed and, on the backup screen, slot-checked.
        auto* next = screen->findChild<QPushButton*>(QStringLiteral("btnDownloadNext"));
        auto* slotLabel = screen->findChild<QLabel*>(QStringLiteral("lblMaxSlots"));
        // The limit could not be read either: no limit is shown and none is assumed.
        ASSERT_TRUE(waitFor(
            [&] {
                return slotLabel ? slotLabel->text() == QStringLiteral("?") : next->isEnabled();
            },
            std::chrono::seconds(30)))
            << mode;
        EXPECT_FALSE(ui.boxes().empty()) << mode;
        EXPECT_EQ(list->topLevelItemCount(), 0) << mode;
        for (const std::string& line : boxLog(ui))
            EXPECT_EQ(line.rfind("error: ", 0), 0u) << mode << ": " << line;
        if (auto* upload = qobject_cast<TfrmToUlvo*>(screen.get())) {
            // No slot warning (twenty stale rows are not this account's backups), but no
            // sending either while the limit is unknown.
            EXPECT_FALSE(upload->btnUpload->isEnabled());
            EXPECT_TRUE(ui.texts(TBoxKind::Warning).empty());
        }
        EXPECT_FALSE(fs::exists(work("ftpdir.txt"))) << mode;
    }
}

} // namespace
} // namespace screens_test
