/*
 * Drives the archive window TfrmZip through whole backups and restores inside a sandbox, with the
 * shared App() settings pointing its data directory there, and checks what it shows, what it
 * leaves on disk and which message boxes it raises. SetUp gives each test the password and data
 * directory. Tests then set App().Mode and the window's ZipCtl or UnzipCtl fields before the
 * window is shown or run. runWindow answers the modal dialog by pressing Go and then, if the
 * window is still up, Close. whileRunning arms a timer that acts only while an action is under
 * way, and recorded boxes are read back through the UiRecorder member.
 */
#include "archive_sandbox.h"

#include "archive/zip.h"
#include "support/box_recorder.h"
#include "support/modal_driver.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace archive_test;
using testing_support::click;
using testing_support::textOf;

namespace {

// Every archive here is packed with this password; SetUp hands it to App() so restores decrypt
// unless a test changes App().Password.
const std::string Password = "Open Sesame";
// Caption expected on every box the window raises, and the caption the message callback gives the
// engine's other messages.
const QString Caption = QStringLiteral("Vaultry 1.0");

class ZipWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from these values; DataDir lies inside the sandbox, so backups read
        // from and restores write into a folder the test owns.
        App().Password = Password;
        App().DataDir = (box / "data").string();
    }

    // Shows the window modally, presses Go, then lets `afterGo` look at the window while it is
    // still up (it may already have closed itself).
    void runWindow(TfrmZip& w, const std::function<void(QWidget*)>& afterGo = {}) {
        // Registered before exec(), which blocks until the dialog closes; the handler runs once
        // the dialog named frmZip is up.
        testing_support::onModalNamed(QStringLiteral("frmZip"), [&](QWidget* m) {
            click(m, QStringLiteral("btnGo"));
            if (afterGo)
                afterGo(m);
            // A window that stays open after a failed or cancelled restore would keep exec() from
            // returning, so Close ends the modal loop.
            if (m->isVisible())
                click(m, QStringLiteral("btnCancel"));
        });
        w.exec();
    }

    // Packs everything in the data directory with the encrypt box left at its default, which is
    // ticked, and returns the window's result.
    bool backup(const fs::path& zipFile) {
        App().Mode = "BACKUP";
        TfrmZip w;
        w.ZipCtl.ItemList = "\"" + App().DataDir + "/*.*\"";
        w.ZipCtl.ZIPFile = zipFile.string();
        runWindow(w);
        return w.result();
    }

    // Sets Mode here so every restore test gets RESTORE; Filespec *.* takes every entry of the
    // archive.
    void setUpRestore(TfrmZip& w, const fs::path& zipFile, const fs::path& destination) {
        App().Mode = "RESTORE";
        w.UnzipCtl.ZipFile = zipFile.string();
        w.UnzipCtl.Destination = destination.string();
        w.UnzipCtl.Filespec = "*.*";
    }

    // Runs `action` once the window's action is under way (the button reads "Cancel"); the
    // timer can then only fire from inside the engine's message pump.
    void whileRunning(TfrmZip& w, const std::function<void()>& action) {
        // Parented to w, so Qt deletes it with the window; firing every millisecond lets it catch
        // the running phase early.
        auto* timer = new QTimer(&w);
        timer->setInterval(1);
        QObject::connect(timer, &QTimer::timeout, &w, [&w, timer, action] {
            // The button reads Close before Go and after the action ends, so this check confines
            // the action to the running phase; stopping first keeps it to a single call.
            if (w.btnCancel->text() == QStringLiteral("Cancel")) {
                timer->stop();
                action();
            }
        });
        timer->start();
    }

    // A fresh sandbox per test; paths built from box / name stay under its root.
    Sandbox box;
    testing_support::UiRecorder ui;
};

// One row per mode: the title and both source and target labels the idle window should show, and
// whether the encrypt box is offered, which is true only for backup.
struct ShowCase {
    const char* mode;
    const char* title;
    const char* progress1;
    const char* progress2;
    bool encryptVisible;
};

class ZipWindowShow : public ZipWindow, public ::testing::WithParamInterface<ShowCase> {};

} // namespace

TEST_P(ZipWindowShow, StartsIdleWithTheSourceAndTargetOfItsMode) {
    const ShowCase& c = GetParam();
    App().Mode = c.mode;
    TfrmZip w;
    w.ZipCtl.ItemList = "\"/home/user/app data/*.*\"";
    w.ZipCtl.ZIPFile = "mine.ulb";
    w.UnzipCtl.ZipFile = "download.ulb";
    w.UnzipCtl.Destination = "/home/user/restore";
    w.show();
    EXPECT_EQ(w.windowTitle(), QLatin1String(c.title));
    EXPECT_EQ(w.lblProgress1->text(), QString::fromUtf8(c.progress1));
    EXPECT_EQ(w.lblProgress2->text(), QString::fromUtf8(c.progress2));
    EXPECT_EQ(w.chkencrypt->isVisible(), c.encryptVisible);
    EXPECT_TRUE(w.chkencrypt->isChecked());
    EXPECT_EQ(w.chkencrypt->text(), QStringLiteral("Encrypt Data"));
    EXPECT_EQ(w.lblStatus->text(), QStringLiteral("Press Go to start..."));
    EXPECT_EQ(w.lblFileCount->text(), QStringLiteral("Files :"));
    EXPECT_EQ(w.btnGo->text(), QStringLiteral("Go"));
    EXPECT_EQ(w.btnCancel->text(), QStringLiteral("Close"));
    EXPECT_EQ(w.pnlMajorProgressBar->width(), 0);
    EXPECT_EQ(w.pnlMinorProgressBar->width(), 0);
    EXPECT_EQ(w.pnlMajorProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_EQ(w.size(), QSize(437, 230));
    // Nothing has run yet, so result() is false, as it also is after a failed or cancelled action.
    EXPECT_FALSE(w.result());
    w.close();
}

// Test names come from the mode, giving ZipWindowShow/BACKUP and ZipWindowShow/RESTORE.
INSTANTIATE_TEST_SUITE_P(
    Archive, ZipWindowShow,
    ::testing::Values(ShowCase{"BACKUP", "Backup Progress", "Source - /home/user/app data/",
                               "Target - mine.ulb", true},
                      ShowCase{"RESTORE", "Restore Progress", "Source - download.ulb",
                               "Target - /home/user/restore", false}),
    [](const auto& row) { return std::string(row.param.mode); });

// A round trip into the data directory itself: each file is overwritten after the backup, and the
// restore must bring every one back to its backed-up bytes.
TEST_F(ZipWindow, BackupThenRestoreIntoTheDataDirectory) {
    const auto expected = makeDataFolder(box / "data");
    ASSERT_TRUE(backup(box / "b.ulb"));
    ASSERT_TRUE(fs::exists(box / "b.ulb"));
    EXPECT_TRUE(ui.boxes().empty());

    for (const auto& [name, bytes] : expected)
        writeFile(box / "data" / name, "changed since the backup");
    // Starts the expected tree from the current one, so a file the backup did not hold would be
    // expected unchanged; the loop below overlays the backed-up bytes.
    const auto excluded = snapshot(box / "data");
    TfrmZip w;
    setUpRestore(w, box / "b.ulb", App().DataDir);
    runWindow(w);
    EXPECT_TRUE(w.result());
    EXPECT_EQ(w.lblStatus->text(), QStringLiteral("Finished."));
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].kind, TBoxKind::Info);
    EXPECT_EQ(ui.boxes()[0].caption, Caption);
    EXPECT_EQ(ui.boxes()[0].text, QStringLiteral("Complete Restore is finished."));
    auto want = excluded;
    for (const auto& [name, bytes] : expected)
        want[name] = bytes;
    EXPECT_EQ(snapshot(box / "data"), want);
    // The marker sits beside the data folder in the sandbox root; zero bytes mean the data went
    // back into the data directory.
    ASSERT_TRUE(fs::exists(box / TfrmZip::MarkerFileName));
    EXPECT_EQ(fs::file_size(box / TfrmZip::MarkerFileName), 0u);
}

TEST_F(ZipWindow, UntickedEncryptionMakesAPlainArchive) {
    makeDataFolder(box / "data");
    App().Mode = "BACKUP";
    TfrmZip w;
    w.ZipCtl.ItemList = "\"" + App().DataDir + "/*.*\"";
    w.ZipCtl.ZIPFile = (box / "b.ulb").string();
    // Unticking turns encryption off, so the archive later unpacks with an empty password.
    w.chkencrypt->setChecked(false);
    runWindow(w);
    EXPECT_TRUE(w.result());
    // The bars end full: 4 pixels a percent, wider than their frames, which cut them off.
    EXPECT_EQ(w.pnlMajorProgressPercent->text(), QStringLiteral("100%"));
    EXPECT_EQ(w.pnlMajorProgressBar->width(), 400);
    EXPECT_EQ(w.pnlMinorProgressBar->width(), 400);
    EXPECT_EQ(w.lblProgress2->text(),
              QStringLiteral("To: ") + QString::fromStdString(w.ZipCtl.ZIPFile));
    EXPECT_EQ(w.lblFileCount->text(), QStringLiteral("with space.txt")); // the last file packed
    EngineLog log;
    TUnzipCtl unzip;
    // With an empty password a plain archive raises no wrong-password message, leaving Summary as
    // the only message logged.
    unpackLikeWindow(unzip, box / "b.ulb", box / "out", "", &log);
    EXPECT_EQ(log.messages, std::vector<int>{vaultry::Summary});
}

namespace {

// dataDir and destination are appended to the sandbox root; written says whether the marker must
// hold the destination.
struct MarkerCase {
    const char* label;
    const char* dataDir;     // below the sandbox
    const char* destination; // below the sandbox
    bool written;
};

class RestoreMarker : public ZipWindow, public ::testing::WithParamInterface<MarkerCase> {};

} // namespace

// The marker tells the host where the data went: nothing when it went back into the data
// directory (compared without regard to case), else the destination in UTF-16LE.
TEST_P(RestoreMarker, HoldsTheDestinationUnlessItIsTheDataDirectory) {
    const MarkerCase& c = GetParam();
    writeFile(box / "src" / "one.dat", "one");
    TZipCtl zip;
    packLikeWindow(zip, box / "src", box / "b.ulb", Password);
    // box.root() / "" ends in a separator, so the case strings append as relative names, and Data/
    // gives a path that differs from Data only by its trailing separator.
    App().DataDir = (box.root() / "").string() + c.dataDir;
    const std::string destination = (box.root() / "").string() + c.destination;
    TfrmZip w;
    setUpRestore(w, box / "b.ulb", destination);
    runWindow(w);
    ASSERT_TRUE(w.result());
    std::string want;
    if (c.written) {
        // Builds the expected UTF-16LE bytes by hand, low byte then high byte of each code unit: D
        // (0x0044) gives 0x44 0x00, and ü (0x00FC) gives 0xFC 0x00.
        for (QChar ch : QString::fromStdString(destination)) {
            want += static_cast<char>(ch.unicode() & 0xFF);
            want += static_cast<char>(ch.unicode() >> 8);
        }
    }
    EXPECT_EQ(readFile(box / TfrmZip::MarkerFileName), want);
}

INSTANTIATE_TEST_SUITE_P(
    Archive, RestoreMarker,
    ::testing::Values(MarkerCase{"SameFolder", "Data", "Data", false},
                      MarkerCase{"SameFolderOtherCase", "Data", "DATA", false},
                      MarkerCase{"OtherFolder", "Data", "Elsewhere Grüße", true},
                      MarkerCase{"TrailingSeparatorDiffers", "Data/", "Data", true}),
    [](const auto& row) { return std::string(row.param.label); });

namespace {

enum class Damage { WrongPassword, Truncated, FlippedByte, NotAnArchive, Missing };

struct DamageCase {
    const char* label;
    Damage damage;
};

class DamagedRestore : public ZipWindow, public ::testing::WithParamInterface<DamageCase> {};

} // namespace

// Whatever is wrong with the archive, the data directory keeps every byte it had, the window
// says why in one box (a wrong password then also gets its "canceled" warning) and stays open
// saying the restore failed, not that the user cancelled, and no marker is left: not even
// the one of an earlier restore, which the host would take for this one's success.
TEST_P(DamagedRestore, LeavesTheDestinationUntouchedAndSaysTheRestoreFailed) {
    const Damage damage = GetParam().damage;
    const auto originals = makeDataFolder(box / "data");
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password);
    std::string bytes = readFile(box / "b.ulb");
    switch (damage) {
    case Damage::WrongPassword:
        App().Password = "not the password";
        break;
    case Damage::Truncated:
        // Keeps the first 60% of the bytes, so 10000 bytes become 6000, which cuts off the central
        // directory at the end of the archive.
        writeFile(box / "b.ulb", bytes.substr(0, bytes.size() * 6 / 10));
        break;
    case Damage::FlippedByte:
        // XOR with 0x10 flips a single bit of the middle byte and keeps the archive's size.
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
        writeFile(box / "b.ulb", bytes);
        break;
    case Damage::NotAnArchive:
        writeFile(box / "b.ulb", textLike(5000, 9));
        break;
    case Damage::Missing:
        fs::remove(box / "b.ulb");
        break;
    }
    // Every file changes after packing, so any partial restore would show up in the snapshot
    // comparison.
    for (const auto& [name, content] : originals)
        writeFile(box / "data" / name, "current " + name);
    const auto before = snapshot(box / "data");
    // Created so the final check proves that the failing restore removed a marker, rather than
    // never writing one.
    writeFile(box / TfrmZip::MarkerFileName, "");

    TfrmZip w;
    setUpRestore(w, box / "b.ulb", App().DataDir);
    bool stayedOpen = false;
    // Runs after Go returns with the window still modal, so its labels are read while the window
    // is up.
    runWindow(w, [&](QWidget* m) {
        stayedOpen = m->isVisible();
        EXPECT_EQ(textOf(m, QStringLiteral("lblStatus")), QStringLiteral("Restore failed."));
        EXPECT_EQ(textOf(m, QStringLiteral("btnCancel")), QStringLiteral("Close"));
        EXPECT_FALSE(w.btnGo->isEnabled());
    });
    EXPECT_TRUE(stayedOpen);
    EXPECT_FALSE(w.result());
    EXPECT_EQ(snapshot(box / "data"), before);
    EXPECT_FALSE(fs::exists(box / TfrmZip::MarkerFileName));

    ASSERT_EQ(ui.boxes().size(), damage == Damage::WrongPassword ? 2u : 1u);
    EXPECT_EQ(ui.boxes()[0].kind, TBoxKind::Error);
    EXPECT_EQ(ui.boxes()[0].caption, Caption);
    EXPECT_TRUE(ui.boxes()[0].text.endsWith(
        QStringLiteral(". Nothing was restored; the destination is unchanged.")))
        << ui.boxes()[0].text.toStdString();
    if (damage == Damage::WrongPassword) {
        EXPECT_TRUE(ui.boxes()[0].text.contains(QStringLiteral("password")));
        EXPECT_EQ(ui.boxes()[1].kind, TBoxKind::Warning);
        EXPECT_EQ(ui.boxes()[1].caption, Caption);
        EXPECT_EQ(ui.boxes()[1].text, QStringLiteral("Restore has been canceled."));
    }
}

INSTANTIATE_TEST_SUITE_P(Archive, DamagedRestore,
                         ::testing::Values(DamageCase{"WrongPassword", Damage::WrongPassword},
                                           DamageCase{"Truncated", Damage::Truncated},
                                           DamageCase{"FlippedByte", Damage::FlippedByte},
                                           DamageCase{"NotAnArchive", Damage::NotAnArchive},
                                           DamageCase{"Missing", Damage::Missing}),
                         [](const auto& row) { return std::string(row.param.label); });

// Two 8 MiB random files make packing last long enough for the timer to see the Cancel text.
TEST_F(ZipWindow, CancelDuringPackingLeavesNoArchive) {
    writeFile(box / "data" / "a.bin", pseudoRandomBytes(8UL * 1024 * 1024, 3));
    writeFile(box / "data" / "b.bin", pseudoRandomBytes(8UL * 1024 * 1024, 4));
    App().Mode = "BACKUP";
    TfrmZip w;
    w.ZipCtl.ItemList = "\"" + App().DataDir + "/*.*\"";
    w.ZipCtl.ZIPFile = (box / "b.ulb").string();
    // Cancel during packing closes the window, unlike a cancelled restore, and leaves ErrorCode at
    // ActionStopped.
    whileRunning(w, [&] { w.btnCancel->click(); });
    runWindow(w);
    EXPECT_FALSE(w.result());
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.ZipCtl.ErrorCode, vaultry::ActionStopped);
    // Every path left in the sandbox must begin with data, so a partial b.ulb or any other file
    // beside it fails the test.
    auto left = snapshot(box.root());
    for (const auto& [name, bytes] : left)
        EXPECT_TRUE(name.rfind("data", 0) == 0) << name << " left behind";
    EXPECT_TRUE(ui.boxes().empty());
}

namespace {
// The parameter picks closing the window (true) or pressing Cancel (false).
class CancelledRestore : public ZipWindow, public ::testing::WithParamInterface<bool> {};
} // namespace

// Cancel (or closing the window) while unpacking stops it; the window stays for the user, and
// the marker of an earlier restore is gone.
TEST_P(CancelledRestore, SaysCanceledAndChangesNothing) {
    const bool viaCloseBox = GetParam();
    writeFile(box / "data" / "a.bin", pseudoRandomBytes(8UL * 1024 * 1024, 3));
    writeFile(box / "data" / "b.bin", pseudoRandomBytes(8UL * 1024 * 1024, 4));
    TZipCtl zip;
    packLikeWindow(zip, box / "data", box / "b.ulb", Password);
    // Only a.bin changes after packing, so an interrupted restore that wrote it back would differ
    // from the snapshot.
    writeFile(box / "data" / "a.bin", "current a");
    const auto before = snapshot(box / "data");
    writeFile(box / TfrmZip::MarkerFileName, "");

    TfrmZip w;
    setUpRestore(w, box / "b.ulb", App().DataDir);
    whileRunning(w, [&] {
        if (viaCloseBox)
            w.close();
        else
            w.btnCancel->click();
    });
    bool stayedOpen = false;
    runWindow(w, [&](QWidget* m) {
        stayedOpen = m->isVisible();
        EXPECT_EQ(textOf(m, QStringLiteral("lblStatus")), QStringLiteral("Canceled."));
    });
    EXPECT_TRUE(stayedOpen);
    EXPECT_FALSE(w.result());
    EXPECT_EQ(snapshot(box / "data"), before);
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_FALSE(fs::exists(box / TfrmZip::MarkerFileName));
}

INSTANTIATE_TEST_SUITE_P(Archive, CancelledRestore, ::testing::Values(false, true),
                         [](const auto& row) {
                             return std::string(row.param ? "CloseBox" : "CancelButton");
                         });

// After a wrong password (8) the end of the action (11) is answered by the window itself with
// one warning; later 11s are answered silently. Other messages get the application's caption.
TEST_F(ZipWindow, UnzipMessagesAfterAWrongPassword) {
    TfrmZip w;
    struct Step {
        int msg;
        int rcAfter;
        const char* captionAfter;
        size_t boxesAfter;
    };
    // Each step feeds one engine message, then checks the reply code, caption and box count: the
    // first ActionStopped after WrongPassword sets rc to 1 and raises the one warning, the second
    // sets rc to 1 with no new box, and ArchiveDamaged gets the application caption.
    const Step steps[] = {{vaultry::Summary, 0, "Unzip", 0},
                          {vaultry::WrongPassword, 0, "Vaultry 1.0", 0},
                          {vaultry::ActionStopped, 1, "Unzip", 1},
                          {vaultry::ActionStopped, 1, "Unzip", 1},
                          {vaultry::ArchiveDamaged, 0, "Vaultry 1.0", 1}};
    for (const Step& s : steps) {
        std::string caption = "Unzip";
        int rc = 0;
        // The callback answers through caption and rc by reference, so both are reset before every
        // step.
        w.UnzipCtlUnZipMessageCallback(s.msg, vaultry::MbError, 0, 0, "text", caption, rc);
        EXPECT_EQ(rc, s.rcAfter) << s.msg;
        EXPECT_EQ(caption, s.captionAfter) << s.msg;
        EXPECT_EQ(ui.boxes().size(), s.boxesAfter) << s.msg;
    }
    // Across all steps exactly one warning was raised, with the restore-canceled text.
    EXPECT_EQ(ui.texts(TBoxKind::Warning),
              std::vector<QString>{QStringLiteral("Restore has been canceled.")});
}
