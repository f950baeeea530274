// Every window and dialog, in every state that shows text, with the fonts its controls really
// get: captions fit their controls and no two controls' texts overlap. ctest runs this program
// at scale 1 and at QT_SCALE_FACTOR=2 (label "layout").

#include "app/app_state.h"
#include "app/dialog_font.h"
#include "app/messagenowait.h"
#include "archive/zip.h"
#include "layout/layout_check.h"
#include "screens/dir_list.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"
#include "screens/transfer_estimate.h"
#include "storage/login.h"
#include "storage/rename.h"
#include "storage/trust_dialog.h"
#include "storage/ulvoutils.h"
#include "support/modal_driver.h"
#include "support/work_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using testing_support::TempDir;

namespace {

// Lines of an FTP listing as a server sends them: a 1 GiB backup, sizes on both sides of
// 4 GiB, a 1 TiB one, afternoon and morning times, and a long name.
const char* const kListing =
    "-rw-r--r--    1 ftp      ftp      1073741824 Dec 12 22:36 monday.ulb\r\n"
    "-rw-r--r--    1 ftp      ftp      4294967295 Dec 11 10:05 just-under-4-gib.ulb\r\n"
    "-rw-r--r--    1 ftp      ftp      4294967297 Nov 30 23:59 just-over-4-gib.ulb\r\n"
    "-rw-r--r--    1 ftp      ftp      1099511627776 Sep 28  2025 a-whole-tebibyte.ulb\r\n"
    "-rw-r--r--    1 ftp      ftp           812 Jan 01  2024 year-end-closing-2023-final.ulb\r\n";

std::vector<TUlvoFileInfo> listedBackups() {
    return parseListing(kListing, TListingToday{2026, 12});
}

// The texts a long transfer leaves in the estimate labels: an hour to go, a fast rate, an
// hour gone.
vaultry::TEstimateTexts longTransferTexts(vaultry::TEstimateStyle style) {
    vaultry::TTransferEstimate estimate;
    estimate.setSize(8.0 * 1024 * 1024 * 1024);
    std::optional<vaultry::TEstimateTexts> texts;
    for (int second = 1; second <= 3725; ++second) {
        estimate.progress(std::int64_t(second) * 1200000, 473);
        texts = estimate.tick(style);
    }
    return *texts;
}

std::string report(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& p : problems)
        text += "\n  " + p;
    return text;
}

// Lets the window be laid out and painted as the user would see it, then checks it.
void expectLaidOut(QWidget* window, const std::string& state) {
    QApplication::processEvents();
    const auto found = layout_check::problems(window);
    EXPECT_TRUE(found.empty()) << state << ":" << report(found);
}

class LayoutTest : public testing::Test {
protected:
    void SetUp() override {
        App().DataDir = m_data.path();
        App().BackupName = "backup-2026-12-12";
    }
    void TearDown() override {
        App().HideNotice();
        App().Mode.clear();
    }

    TempDir m_data;
};

TEST_F(LayoutTest, DialogFontHasArialMetrics) {
    // Arial itself where it is installed, else a family drawn to the same widths.
    const QString family = QFontInfo(dialog_font::arial(8)).family();
    EXPECT_TRUE(family == QStringLiteral("Arial") || family == QStringLiteral("Liberation Sans") ||
                family == QStringLiteral("Arimo"))
        << family.toStdString();
}

TEST_F(LayoutTest, LoginDialog) {
    TfrmLogin login;
    login.show();
    // The run at QT_SCALE_FACTOR=2 really draws at twice the pixels.
    const QByteArray scale = qgetenv("QT_SCALE_FACTOR");
    EXPECT_DOUBLE_EQ(login.devicePixelRatio(), scale.isEmpty() ? 1.0 : scale.toDouble());
    expectLaidOut(&login, "empty");
    login.edUsername->setText(QStringLiteral("demo"));
    login.edPassword->setText(QStringLiteral("vaultry-demo"));
    expectLaidOut(&login, "filled in");
}

TEST_F(LayoutTest, ConnectingNotice) {
    App().ShowNotice("Checking Username and Password...");
    expectLaidOut(App().NoticeWindow(), "login check");
    App().ShowNotice("Connecting to server...");
    expectLaidOut(App().NoticeWindow(), "connecting");
    // One dot a second until the connection's time limit (60 seconds by default).
    for (int second = 0; second < 60; ++second)
        App().AppendNotice(".");
    expectLaidOut(App().NoticeWindow(), "a minute of connecting");
}

TEST_F(LayoutTest, BackupScreen) {
    TfrmToUlvo screen;
    screen.Timer1->stop(); // no login: the states are set up here
    screen.show();
    expectLaidOut(&screen, "before the list");

    dir_list::addRows(screen.DirList, listedBackups());
    screen.lblMaxSlots->setText(QStringLiteral("12"));
    expectLaidOut(&screen, "ready");

    // Uploading: the estimate labels show with their first captions, then with a long
    // transfer's figures.
    for (QLabel* shown :
         {screen.lblest, screen.lbleta, screen.lblspeed, screen.Label4, screen.lblelap})
        shown->show();
    expectLaidOut(&screen, "upload started");
    const auto texts = longTransferTexts(vaultry::TEstimateStyle::Backup);
    screen.lbleta->setText(QString::fromStdString(texts.eta));
    screen.lblspeed->setText(QString::fromStdString(texts.speed));
    screen.lblelap->setText(QString::fromStdString(texts.elapsed));
    screen.ProgressPercent->setText(QStringLiteral("100%"));
    expectLaidOut(&screen, "an hour into an upload");
}

TEST_F(LayoutTest, ListColumnsShowWholeFiguresAndCanBeResized) {
    TfrmToUlvo screen;
    screen.Timer1->stop();
    screen.show();
    dir_list::addRows(screen.DirList, listedBackups());
    QTreeWidget* list = screen.DirList;
    // 4 GiB - 1 and 4 GiB + 1 read differently, each with its unit, and the time says which half
    // of the day it is.
    EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("4194304 KB"));
    EXPECT_EQ(list->topLevelItem(2)->text(1), QStringLiteral("4194305 KB"));
    EXPECT_TRUE(list->topLevelItem(0)->text(2).endsWith(QStringLiteral(" pm")));
    EXPECT_TRUE(list->topLevelItem(1)->text(2).endsWith(QStringLiteral(" am")));
    for (int c = 0; c < list->columnCount(); ++c)
        EXPECT_EQ(list->header()->sectionResizeMode(c), QHeaderView::Interactive) << c;

    // A width the user chose survives the next fill.
    list->header()->resizeSection(2, 200);
    dir_list::addRows(list, listedBackups());
    EXPECT_EQ(list->columnWidth(2), 200);
}

TEST_F(LayoutTest, RestoreScreenPages) {
    TfrmFromUlvo screen;
    screen.Timer1->stop();
    screen.show();
    expectLaidOut(&screen, "page 1 before the list");

    dir_list::addRows(screen.DirList, listedBackups());
    screen.DirList->topLevelItem(4)->setSelected(true); // the longest name
    expectLaidOut(&screen, "page 1 with the list");

    screen.btnDownloadNextClick();
    ASSERT_EQ(screen.pgcMain->currentWidget(), screen.TabSheet2);
    expectLaidOut(&screen, "page 2 ready");

    // Downloading, as the Download button leaves the page while the transfer runs.
    screen.lbleta->show();
    screen.lblelap->show();
    screen.btnClose1->setText(QStringLiteral("Abort"));
    expectLaidOut(&screen, "download started");
    const auto texts = longTransferTexts(vaultry::TEstimateStyle::Restore);
    screen.lbleta->setText(QString::fromStdString(texts.eta));
    screen.lblelap->setText(QString::fromStdString(texts.elapsed));
    screen.ProgressPercent->setText(QStringLiteral("100%"));
    expectLaidOut(&screen, "an hour into a download");

    // Page 3 as a finished download leaves it.
    screen.RestoreConfirm->setText(QStringLiteral("Restore year-end-closing-2023-final.ulb"));
    screen.btnRestoreToCurrentDataDir->setText(
        QString::fromStdString("Restore to current data directory - " + App().DataDir));
    screen.pgcMain->setCurrentWidget(screen.TabSheet3);
    expectLaidOut(&screen, "page 3");
}

TEST_F(LayoutTest, ArchiveWindowBackupAndRestore) {
    int cancel = 0;
    {
        App().Mode = "BACKUP";
        TfrmZip zip;
        zip.ZipCtl.ItemList = "\"" + App().DataDir + "/*.*\"";
        zip.ZipCtl.ZIPFile = "backup-2026-12-12.ulb";
        zip.show();
        expectLaidOut(&zip, "backup, before Go");
        zip.lblStatus->setText(QStringLiteral("Working..."));
        zip.btnCancel->setText(QStringLiteral("Cancel"));
        zip.ZipCtlZipMajorStatus("customer-ledger-2026.csv", 100, cancel);
        zip.ZipCtlZipMinorStatus("customer-ledger-2026.csv", 100, cancel);
        expectLaidOut(&zip, "backup, packing");
    }
    {
        App().Mode = "RESTORE";
        TfrmZip zip;
        zip.UnzipCtl.ZipFile = App().DataDir + "/../backup-2026-12-12.ulb";
        zip.UnzipCtl.Destination = App().DataDir;
        zip.UnzipCtl.Filespec = "*.*";
        zip.show();
        expectLaidOut(&zip, "restore, before Go");
        zip.lblStatus->setText(QStringLiteral("Working..."));
        zip.btnCancel->setText(QStringLiteral("Cancel"));
        zip.UnzipCtlUnZipMajorStatus("customer-ledger-2026.csv", 100, cancel);
        zip.UnzipCtlUnZipMinorStatus("customer-ledger-2026.csv", 100, cancel);
        expectLaidOut(&zip, "restore, unpacking");
        zip.lblStatus->setText(QStringLiteral("Canceled."));
        zip.btnCancel->setText(QStringLiteral("Close"));
        expectLaidOut(&zip, "restore, cancelled");
    }
}

TEST_F(LayoutTest, RenameDialog) {
    TfrmRename rename;
    rename.lblPrompt->setText(QStringLiteral("Rename file year-end-closing-2023-final.ulb to"));
    rename.edRenameTo->setText(QStringLiteral("year-end-closing-2023-final.ulb"));
    rename.show();
    expectLaidOut(&rename, "asking");
}

TEST_F(LayoutTest, CertificateDialog) {
    vaultry::TlsCertificate peer;
    peer.host = "ftp.shared-hosting-provider.example.com";
    peer.problem = "certificate is self-signed; certificate is for another name";
    peer.subject = "CN=server17.shared-hosting-provider.example.com,OU=Web Hosting,O=Shared "
                   "Hosting Provider Ltd,L=Frankfurt am Main,C=DE";
    peer.issuer = peer.subject;
    peer.validFrom = "2026-03-01 12:00:00 UTC";
    peer.validUntil = "2027-03-01 12:00:00 UTC";
    peer.fingerprint = "1E:AF:9C:55:5D:8F:A9:C9:D8:9C:72:7E:5A:BD:C3:CB:4C:D8:6F:16:27:8C:BE:29:"
                       "CD:46:20:3B:84:F0:61:0D";
    TfrmTrust dialog(peer);
    dialog.show();
    expectLaidOut(&dialog, "asking");
}

TEST_F(LayoutTest, MessageBoxes) {
    const std::string limit =
        "Your data storage limit of 12 backups has been reached.  To upload additional data, you "
        "have two options:\n  1) Delete an older backup file or \n  2) Contact Trevask to order "
        "additional storage space";
    const std::vector<std::function<void()>> boxes = {
        [] { App().InfoBox("Upload is complete."); },
        [] { App().ErrorBox("Cannot connect to server."); },
        [&] { App().WarningBox(limit); },
        [] { App().AskBox("Filename already exists on server.  Do you want to overwrite it?"); },
    };
    for (const auto& open : boxes) {
        bool checked = false;
        testing_support::onNextModal([&](QWidget* box) {
            expectLaidOut(
                box,
                box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text().toStdString());
            checked = true;
            qobject_cast<QDialog*>(box)->reject();
        });
        open();
        EXPECT_TRUE(checked);
    }
}

} // namespace
