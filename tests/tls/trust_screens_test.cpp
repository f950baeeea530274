// Certificates as shared hosters have them, through the program's own windows: trusted once in
// the certificate dialog and pinned in serv.ini, then trusted by the pin alone; a pin written by
// hand; a certificate that changed under a pin; a serv.ini that cannot take the pin.
#include "tls/tls_screen_fixture.h"

#include "app/app_state.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"
#include "storage/trust_pins.h"
#include "support/modal_driver.h"
#include "support/small_disk.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include <filesystem>

using namespace testing_support;
namespace fs = std::filesystem;

namespace tls_test {
namespace {

bool selectRow(QTreeWidget* list, const std::string& caption) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0).toStdString() == caption) {
            list->clearSelection();
            list->topLevelItem(i)->setSelected(true);
            list->setCurrentItem(list->topLevelItem(i));
            return true;
        }
    }
    return false;
}

// "AB:CD:..." in the dialog's two rows of 16 pairs.
QString inTwoRows(const std::string& fingerprint) {
    return QString::fromStdString(fingerprint.substr(0, 47) + "\n" + fingerprint.substr(48));
}

class TrustThroughScreens : public TlsScreenTest {
protected:
    // Packs and sends the data folder as "monday.ulb" from an open backup screen; true when the
    // screen closed after it.
    bool sendBackup(TfrmToUlvo& screen) {
        onModalNamed(QStringLiteral("frmZip"),
                     [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
        screen.btnUpload->click();
        return waitClosed(screen, 60);
    }

    // Downloads "monday.ulb" on an open restore screen and restores it into the data folder;
    // true when the screen closed after it.
    bool restoreBackup(TfrmFromUlvo& screen) {
        if (!selectRow(screen.DirList, "monday.ulb"))
            return false;
        screen.btnDownloadNext->click();
        screen.btnDownloadStart->click();
        if (screen.pgcMain->currentWidget() != screen.TabSheet3)
            return false;
        onModalNamed(QStringLiteral("frmZip"),
                     [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
        screen.btnRestoreToCurrentDataDir->click();
        return waitClosed(screen);
    }
};

// The login host and the FTP host are one host with one self-signed certificate: the dialog
// comes once, for the login; "Trust" pins it, the FTP connection and every data connection
// are trusted by that pin, and the next run asks nothing at all. No cafile anywhere.
TEST_F(TrustThroughScreens, BackupThroughTheDialogThenRestoreThroughThePin) {
    TLS_REQUIRE(startFtp("selfsigned.pem"));
    TLS_REQUIRE(startHttpsLogin("selfsigned.pem"));
    const std::string admin = servIni("127.0.0.1", m_ftp->port());
    writeServIni(admin);
    writeFile(remote(".limit"), "5\n");
    writeFile(dataDir() + "/ledger.txt", "alpha\n");
    writeFile(dataDir() + "/big.dat", randomBytes(300000, 9));
    App().BackupName = "monday";
    const std::string fingerprint = opensslFingerprint(certs.file("selfsigned.pem"));
    ASSERT_EQ(fingerprint.size(), 95u);

    trust.queue(true);
    answerLogin();
    auto backup = openBackup();
    ASSERT_TRUE(waitForSlotCheck(*backup)) << ::testing::PrintToString(boxes());
    ASSERT_EQ(trust.seen().size(), 1u);
    const TrustAnswers::Seen& seen = trust.seen().front();
    EXPECT_EQ(seen.message, QStringLiteral("The server 127.0.0.1 presented a certificate that "
                                           "cannot be checked: certificate is self-signed."));
    EXPECT_EQ(seen.subject, QStringLiteral("O=Shared Hoster,CN=localhost"));
    EXPECT_EQ(seen.issuer, seen.subject);
    EXPECT_EQ(seen.fingerprint, inTwoRows(fingerprint));
    EXPECT_FALSE(seen.validFrom.isEmpty());
    EXPECT_FALSE(seen.validUntil.isEmpty());
    EXPECT_EQ(seen.question,
              QStringLiteral("Trust this certificate for 127.0.0.1 from now on? Compare its "
                             "fingerprint with the one your provider gives you. \"Trust\" keeps "
                             "it in serv.ini; \"Cancel\" ends the connection, and nothing is "
                             "sent."));
    // The administrator's text stays as it was; the pin comes after it.
    EXPECT_EQ(readFile(servIniPath()),
              admin + "[TRUST]\n127.0.0.1=" + PlainFingerprint(fingerprint) + "\n");
    EXPECT_TRUE(backup->btnUpload->isEnabled());

    ASSERT_TRUE(sendBackup(*backup)) << ::testing::PrintToString(boxes());
    EXPECT_EQ(boxes(), std::vector<std::string>{"info: Upload is complete."});
    ASSERT_TRUE(fs::exists(remote("monday.ulb")));

    // The next run: the pin alone, for the login and for FTP.
    ui.clear();
    fs::remove(dataDir() + "/ledger.txt");
    fs::remove(dataDir() + "/big.dat");
    answerLogin();
    auto restore = openRestore();
    ASSERT_TRUE(waitFor([&] { return restore->DirList->topLevelItemCount() == 1; },
                        std::chrono::seconds(40)))
        << ::testing::PrintToString(boxes());
    ASSERT_TRUE(restoreBackup(*restore)) << ::testing::PrintToString(boxes());
    EXPECT_EQ(boxes(), std::vector<std::string>{"info: Complete Restore is finished."});
    EXPECT_EQ(readFile(dataDir() + "/ledger.txt"), "alpha\n");
    EXPECT_EQ(readFile(dataDir() + "/big.dat"), randomBytes(300000, 9));
    EXPECT_EQ(trust.seen().size(), 1u) << "asked again although pinned";
}

struct PinRow {
    const char* name;
    const char* serverCert; // what vsftpd shows
    const char* pinnedCert; // whose fingerprint serv.ini pins, as written by hand
    bool colonsInLowerCase; // the pin as `openssl x509 -fingerprint` prints it, lower-cased
};

class PinnedHost : public TrustThroughScreens, public testing::WithParamInterface<PinRow> {};

// A pin written by hand (no cafile) is all it takes; a certificate that is not the pinned one
// is refused with one box naming the host and both fingerprints, and the server reads nothing
// after AUTH TLS. No dialog either way, and serv.ini is not touched.
TEST_P(PinnedHost, TrustsThePinnedCertificateAndNoOther) {
    const PinRow& row = GetParam();
    TLS_REQUIRE(startFtp(row.serverCert));
    startPlainLogin();
    std::string pin = opensslFingerprint(certs.file(row.pinnedCert));
    if (row.colonsInLowerCase)
        for (char& c : pin)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else
        pin = PlainFingerprint(pin);
    const std::string ini =
        servIni("127.0.0.1", m_ftp->port(), 15,
                "\n[TRUST]\n; the hoster's certificate\n127.0.0.1 = " + pin + "\n");
    writeServIni(ini);
    writeFile(remote("older.ulb"), "x");
    writeFile(remote(".limit"), "5\n");

    answerLogin();
    auto backup = openBackup();
    const bool pinned = std::string(row.serverCert) == row.pinnedCert;
    if (pinned) {
        ASSERT_TRUE(waitForSlotCheck(*backup)) << ::testing::PrintToString(boxes());
        EXPECT_EQ(backup->DirList->topLevelItemCount(), 1);
        EXPECT_EQ(backup->lblMaxSlots->text(), QStringLiteral("5"));
        EXPECT_TRUE(backup->btnUpload->isEnabled());
        EXPECT_EQ(boxes(), std::vector<std::string>{});
    } else {
        ASSERT_TRUE(waitClosed(*backup)) << ::testing::PrintToString(boxes());
        const std::string presented = opensslFingerprint(certs.file(row.serverCert));
        EXPECT_EQ(
            boxes(),
            std::vector<std::string>{
                "error: TLS with 127.0.0.1 failed: the certificate has changed.\nPinned:    " +
                ColonFingerprint(PlainFingerprint(pin)) + "\nPresented: " + presented +
                "\nIf the change is expected, remove the line for 127.0.0.1 from [TRUST] "
                "in " +
                servIniPath() + "."});
        const std::string seen = ftpCommands();
        EXPECT_TRUE(serverReadCommand(seen, "AUTH TLS")) << seen;
        for (const char* command : {"PBSZ", "PROT", "USER", "PASS"})
            EXPECT_FALSE(serverReadCommand(seen, command)) << command << " in\n" << seen;
    }
    EXPECT_TRUE(trust.seen().empty());
    EXPECT_EQ(readFile(servIniPath()), ini);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PinnedHost,
    testing::Values(PinRow{"HandWrittenPin", "selfsigned.pem", "selfsigned.pem", true},
                    PinRow{"PlainDigits", "selfsigned.pem", "selfsigned.pem", false},
                    PinRow{"ChangedCertificate", "renewed.pem", "selfsigned.pem", true},
                    PinRow{"ChangedToOneACaSigned", "server.pem", "selfsigned.pem", false}),
    [](const auto& row) { return std::string(row.param.name); });

// serv.ini on a disk that went read-only: "Trust" says in one box that the certificate holds
// for this run only, and the session goes on; a second connection of the run asks nothing.
TEST_F(TrustThroughScreens, SettingsThatCannotBeWrittenTrustForThisRunOnly) {
    SmallDisk disk(256UL * 1024);
    if (!disk.skipReason().empty())
        GTEST_SKIP() << disk.skipReason();
    TLS_REQUIRE(startFtp("selfsigned.pem"));
    startPlainLogin();
    ::setenv("VAULTRY_SETTINGS_DIR", disk.path().c_str(), 1);
    const std::string ini = servIni("127.0.0.1", m_ftp->port());
    writeFile(disk.file("serv.ini"), ini);
    ASSERT_TRUE(disk.setReadOnly(true));
    writeFile(remote(".limit"), "5\n");
    writeFile(remote("older.ulb"), "x");

    trust.queue(true);
    answerLogin();
    auto backup = openBackup();
    ASSERT_TRUE(waitForSlotCheck(*backup)) << ::testing::PrintToString(boxes());
    EXPECT_EQ(boxes(), std::vector<std::string>{
                           "warning: The certificate of 127.0.0.1 is trusted for this run only: "
                           "the settings file cannot be written (cannot create a file in " +
                           disk.path() + ": Read-only file system)."});
    EXPECT_TRUE(backup->btnUpload->isEnabled());
    backup->close();
    backup.reset();

    ui.clear();
    answerLogin();
    auto restore = openRestore();
    ASSERT_TRUE(waitFor([&] { return restore->DirList->topLevelItemCount() == 1; },
                        std::chrono::seconds(40)))
        << ::testing::PrintToString(boxes());
    EXPECT_EQ(trust.seen().size(), 1u);
    EXPECT_EQ(boxes(), std::vector<std::string>{});
    EXPECT_EQ(readFile(disk.file("serv.ini")), ini);
    disk.setReadOnly(false);
}

} // namespace
} // namespace tls_test
