// Local space through the archive window: a disk that is full, fills up or is read-only while
// packing or restoring ends in exactly one box, which names our own cause and what became of
// the action, and leaves the window as it should be: a backup closes without a result and
// leaves no archive; a restore stays open saying it failed (not that the user cancelled),
// changes nothing in the destination, and leaves no restore marker behind.
#include "app/app_state.h"
#include "archive/zip.h"
#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/small_disk.h"
#include "support/work_dir.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr std::uint64_t kDiskSize = 8u << 20;
const std::string kPassword = "space test";
const char* const kMarker = TfrmZip::MarkerFileName;

// Every file below a folder, with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        files[entry.path().lexically_relative(dir).string()] =
            entry.is_regular_file() ? readFile(entry.path().string()) : "<folder>";
    return files;
}

enum class Step { Pack, Restore };

// Where the small disk is and what it goes through. The archive of a backup is made on it;
// a restore unpacks onto it, or, for the marker row, runs with the working folder on it.
enum class Disk {
    Full,              // filled before Go
    FillsUp,           // 1 MiB free before Go, more to write than that
    ReadOnly,          // remounted read-only before Go
    ReadOnlyWorkFolder // the working folder, with an earlier marker, read-only
};

struct SpaceRow {
    const char* label;
    Step step;
    Disk disk;
    // The one box, from the archive (backup) or the destination (restore).
    std::function<std::string(const std::string& path)> box;
};

const std::string kNotMade = "The archive was not made.";
const std::string kNothingRestored = "Nothing was restored; the destination is unchanged.";

const SpaceRow kRows[] = {
    {"PackIntoAFullFolder", Step::Pack, Disk::Full,
     [](const std::string& zip) {
         return "Cannot write the archive " + zip + ": No space left on device. " + kNotMade;
     }},
    {"PackThatFillsTheFolder", Step::Pack, Disk::FillsUp,
     [](const std::string& zip) {
         return "Cannot write the archive " + zip + ": No space left on device. " + kNotMade;
     }},
    {"RestoreIntoAFullFolder", Step::Restore, Disk::Full,
     [](const std::string& dest) {
         return "Cannot write the file " + dest + "/ledger.dbf: No space left on device. " +
                kNothingRestored;
     }},
    {"RestoreThatFillsTheFolder", Step::Restore, Disk::FillsUp,
     [](const std::string& dest) {
         return "Cannot write the file " + dest + "/ledger.dbf: No space left on device. " +
                kNothingRestored;
     }},
    {"RestoreIntoAReadOnlyFolder", Step::Restore, Disk::ReadOnly,
     [](const std::string& dest) {
         return "Cannot write in the folder " + dest + ": Read-only file system. " +
                kNothingRestored;
     }},
    {"RestoreWithAnEarlierMarkerThatCannotGo", Step::Restore, Disk::ReadOnlyWorkFolder,
     [](const std::string&) {
         return std::string("Cannot remove the marker file RestoreComplete.txt of an earlier "
                            "restore: Read-only file system. ") +
                kNothingRestored;
     }},
};

class ArchiveSpaceFault : public ::testing::TestWithParam<SpaceRow> {
protected:
    void SetUp() override {
        if (!m_disk.skipReason().empty())
            GTEST_SKIP() << m_disk.skipReason();
        App().Password = kPassword;
        App().DataDir = m_data.path();
    }

    // Makes the disk full, nearly full or read-only, as the row says.
    void prepareDisk(Disk disk) {
        if (disk == Disk::Full) {
            ASSERT_TRUE(m_disk.fillLeaving(0));
        } else if (disk == Disk::FillsUp) {
            ASSERT_TRUE(m_disk.fillLeaving(1u << 20));
        } else {
            ASSERT_TRUE(m_disk.setReadOnly(true));
        }
    }

    // Presses Go; `whileOpen` sees the window after the action if it stayed open.
    void runWindow(TfrmZip& w, const std::function<void(QWidget*)>& whileOpen) {
        bool stayedOpen = false;
        onModalNamed(QStringLiteral("frmZip"), [&](QWidget* m) {
            click(m, QStringLiteral("btnGo"));
            stayedOpen = m->isVisible();
            if (stayedOpen) {
                whileOpen(m);
                click(m, QStringLiteral("btnCancel"));
            }
        });
        w.exec();
        m_stayedOpen = stayedOpen;
    }

    void expectOneBox(const std::string& text) {
        ASSERT_EQ(m_ui.boxes().size(), 1u) << ::testing::PrintToString(errorTexts());
        EXPECT_EQ(m_ui.boxes()[0].kind, TBoxKind::Error);
        EXPECT_EQ(m_ui.boxes()[0].caption, QString::fromLatin1(TApp::Caption));
        EXPECT_EQ(m_ui.boxes()[0].text.toStdString(), text);
    }

    std::vector<std::string> errorTexts() const {
        std::vector<std::string> texts;
        for (const RecordedBox& b : m_ui.boxes())
            texts.push_back(b.text.toStdString());
        return texts;
    }

    SmallDisk m_disk{kDiskSize};
    TempDir m_data;
    TempDir m_elsewhere;
    WorkDir m_work;
    UiRecorder m_ui;
    bool m_stayedOpen = false;
};

} // namespace

TEST_P(ArchiveSpaceFault, EndsInOneBoxAndAWindowInItsRightState) {
    const SpaceRow& row = GetParam();
    if (row.step == Step::Pack) {
        writeFile(m_data.file("ledger.dbf"), randomBytes(3u << 20, 1));
        writeFile(m_data.file("stock.dbf"), randomBytes(3u << 20, 2));
        ASSERT_NO_FATAL_FAILURE(prepareDisk(row.disk));
        const std::uint64_t freeBefore = m_disk.freeBytes();
        App().Mode = "BACKUP";
        TfrmZip w;
        w.ZipCtl.ItemList = "\"" + m_data.path() + "/*.*\"";
        w.ZipCtl.ZIPFile = m_disk.file("b.ulb");
        runWindow(w, [](QWidget*) {});
        EXPECT_FALSE(m_stayedOpen) << "a backup window closes when its action ends";
        EXPECT_FALSE(w.result());
        expectOneBox(row.box(w.ZipCtl.ZIPFile));
        EXPECT_TRUE(fs::is_empty(m_disk.path())) << "a partial archive was left";
        EXPECT_EQ(m_disk.freeBytes(), freeBefore);
        return;
    }

    // A backup of one data file, made elsewhere; the destination holds an older copy of it.
    fs::create_directories(m_elsewhere.file("data"));
    writeFile(m_elsewhere.file("data/ledger.dbf"), randomBytes(3u << 20, 3));
    {
        App().Mode = "BACKUP";
        TfrmZip pack;
        pack.ZipCtl.ItemList = "\"" + m_elsewhere.file("data") + "/*.*\"";
        pack.ZipCtl.ZIPFile = m_elsewhere.file("b.ulb");
        runWindow(pack, [](QWidget*) {});
        ASSERT_TRUE(pack.result()) << ::testing::PrintToString(errorTexts());
    }
    const bool workOnDisk = row.disk == Disk::ReadOnlyWorkFolder;
    const std::string destination = workOnDisk ? m_data.path() : m_disk.path();
    writeFile(destination + "/ledger.dbf", "the older ledger");
    writeFile(destination + "/notes.txt", "not in the backup");
    const std::string markerAt = (workOnDisk ? m_disk.path() : m_work.path()) + "/" + kMarker;
    writeFile(markerAt, "");
    std::optional<std::string> previous;
    if (workOnDisk) {
        previous = fs::current_path().string();
        fs::current_path(m_disk.path());
    }
    ASSERT_NO_FATAL_FAILURE(prepareDisk(row.disk));
    const auto before = snapshot(destination);

    App().Mode = "RESTORE";
    App().DataDir = destination;
    TfrmZip w;
    w.UnzipCtl.ZipFile = m_elsewhere.file("b.ulb");
    w.UnzipCtl.Destination = destination;
    w.UnzipCtl.Filespec = "*.*";
    runWindow(w, [&](QWidget* m) {
        EXPECT_EQ(textOf(m, QStringLiteral("lblStatus")), QStringLiteral("Restore failed."));
        EXPECT_EQ(textOf(m, QStringLiteral("btnCancel")), QStringLiteral("Close"));
        EXPECT_FALSE(w.btnGo->isEnabled());
    });
    if (previous)
        fs::current_path(*previous);
    EXPECT_TRUE(m_stayedOpen) << "a failed restore leaves its window for the user to close";
    EXPECT_FALSE(w.result());
    expectOneBox(row.box(destination));
    ASSERT_TRUE(m_disk.setReadOnly(false));
    EXPECT_EQ(snapshot(destination), before);
    // The earlier marker is gone, so the host cannot read this failure as a success; only a
    // marker that could not be removed stays, and the restore did not start then.
    EXPECT_EQ(fs::exists(markerAt), workOnDisk);
}

INSTANTIATE_TEST_SUITE_P(Archive, ArchiveSpaceFault, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.label); });
