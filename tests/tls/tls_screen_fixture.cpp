/*
 * Implements the screen fixture. TrustAnswers polls every 10 ms for a modal certificate dialog,
 * records its labels, and clicks Trust or Cancel from its queue. TlsScreenTest's SetUp points the
 * settings folder at a temporary directory, checks the certificates, creates alice's remote folder
 * and resets the shared App state. A test then starts its servers, writes serv.ini and registers
 * the login answer before opening a screen. TearDown clears the environment variables the helpers
 * set and fails the test when a dialog came with no answer queued.
 */
#include "tls/tls_screen_fixture.h"

#include "app/app_state.h"
#include "screens/from_ulvo.h"
#include "screens/to_ulvo.h"
#include "storage/trust_dialog.h"
#include "support/modal_driver.h"
#include "support/termination.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>

using namespace testing_support;

namespace tls_test {

TrustAnswers::TrustAnswers() {
    // The timer keeps firing inside a modal dialog's own event loop, which lets the poll reach a
    // dialog while it blocks.
    m_poll.setInterval(10);
    QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
    m_poll.start();
}

void TrustAnswers::poll() {
    auto* dialog = qobject_cast<TfrmTrust*>(QApplication::activeModalWidget());
    // m_last is a QPointer, so it becomes null once the answered dialog is destroyed; until then
    // each later tick skips that dialog, so every dialog is answered once.
    if (dialog == nullptr || dialog == m_last)
        return;
    m_last = dialog;
    // The labels are read before the click, which may close the dialog.
    m_seen.push_back({dialog->lblMessage->text(), dialog->lblSubject->text(),
                      dialog->lblIssuer->text(), dialog->lblValidFrom->text(),
                      dialog->lblValidUntil->text(), dialog->lblFingerprint->text(),
                      dialog->lblQuestion->text()});
    bool answer = false;
    // With no answer queued, the dialog is cancelled and counted, and TearDown turns that count
    // into a failure.
    if (m_answers.empty()) {
        ++m_unexpected;
    } else {
        answer = m_answers.front();
        m_answers.pop_front();
    }
    (answer ? dialog->btnTrust : dialog->btnCancel)->click();
}

void TlsScreenTest::SetUp() {
    undoTermination();
    ::setenv("VAULTRY_SETTINGS_DIR", m_settings.path().c_str(), 1);
    ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
    std::filesystem::create_directories(remote());
    // The folder is opened to every account, since the FTP server logs in as its own system
    // account, kFtpUser.
    std::filesystem::permissions(remote(), std::filesystem::perms::all);
    // App state outlives a test, so each field a screen reads is reset here.
    App().Mode = "BACKUP";
    App().DataDir = m_data.path();
    App().BackupName.clear();
    App().Password.clear();
}

void TlsScreenTest::TearDown() {
    App().HideNotice();
    ::unsetenv("VAULTRY_SETTINGS_DIR");
    // VAULTRY_LOGIN_HOST is cleared here only when startHttpsLogin ran.
    if (m_web)
        ::unsetenv("VAULTRY_LOGIN_HOST");
    EXPECT_EQ(trust.unexpected(), 0) << "a certificate dialog nobody expected";
}

bool TlsScreenTest::startFtp(const std::string& cert, bool tls) {
    // With tls false the configuration is empty, so vsftpd runs without TLS and refuses AUTH TLS.
    m_ftp = std::make_unique<VsFtpServer>(m_root.path(), tls ? vsftpdTlsConf(certs, cert) : "",
                                          kFtpUser, kFtpPassword);
    // The skip reason is checked before running(), so a server that is missing here skips the test
    // through TLS_REQUIRE instead of failing it.
    if (!m_ftp->skipReason().empty()) {
        skip = m_ftp->skipReason();
        return false;
    }
    EXPECT_TRUE(m_ftp->running()) << m_ftp->error();
    return m_ftp->running();
}

bool TlsScreenTest::startHttpsLogin(const std::string& cert) {
    // The users file must exist before lighttpd starts, because its path goes into the CGI
    // environment.
    writeFile(m_users.file("users.tsv"), usersFileLine(kUser, kPassword, kFtpUser, kFtpPassword));
    m_web = std::make_unique<LighttpdServer>(certs, m_users.file("users.tsv"), cert);
    if (!m_web->skipReason().empty()) {
        skip = m_web->skipReason();
        return false;
    }
    EXPECT_TRUE(m_web->running()) << m_web->error();
    const std::string host = "https://127.0.0.1:" + std::to_string(m_web->httpsPort());
    ::setenv("VAULTRY_LOGIN_HOST", host.c_str(), 1);
    return m_web->running();
}

void TlsScreenTest::startPlainLogin() {
    m_login = std::make_unique<LoginService>(
        std::vector<LoginAccount>{{kUser, kPassword, kFtpUser, kFtpPassword, 5}});
    ASSERT_TRUE(m_login->running()) << m_login->error();
    m_login->exportLoginHost();
}

std::string TlsScreenTest::servIni(const std::string& host, int port, int timeout,
                                   const std::string& more) const {
    return "; The storage server, written by the administrator\n[SERVER]\nport=" +
           std::to_string(port) + "\nhost=" + host +
           "\npassive=1\nbinary=1\ntimeout=" + std::to_string(timeout) + "\ntls=1\n" + more;
}

void TlsScreenTest::writeServIni(const std::string& text) {
    writeFile(servIniPath(), text);
}

void TlsScreenTest::answerLogin() {
    onModalNamed(QStringLiteral("frmLogin"), [](QWidget* login) {
        setText(login, QStringLiteral("edUsername"), QString::fromLatin1(kUser));
        setText(login, QStringLiteral("edPassword"), QString::fromLatin1(kPassword));
        click(login, QStringLiteral("btnOK"));
    });
}

void TlsScreenTest::cancelLogin() {
    onModalNamed(QStringLiteral("frmLogin"),
                 [](QWidget* login) { click(login, QStringLiteral("btnCancel")); });
}

std::unique_ptr<TfrmToUlvo> TlsScreenTest::openBackup() {
    // Mode is set again because openRestore leaves it at "RESTORE".
    App().Mode = "BACKUP";
    auto screen = std::make_unique<TfrmToUlvo>();
    screen->show();
    return screen;
}

bool TlsScreenTest::waitForSlotCheck(TfrmToUlvo& screen) {
    // The slot check counts as done once lblMaxSlots no longer reads "0", within 40 s.
    return waitFor([&] { return screen.lblMaxSlots->text() != QStringLiteral("0"); },
                   std::chrono::seconds(40));
}

std::unique_ptr<TfrmFromUlvo> TlsScreenTest::openRestore() {
    App().Mode = "RESTORE";
    auto screen = std::make_unique<TfrmFromUlvo>();
    screen->show();
    return screen;
}

bool TlsScreenTest::waitClosed(QWidget& screen, int seconds) {
    return waitFor([&] { return !screen.isVisible(); }, std::chrono::seconds(seconds));
}

std::string TlsScreenTest::remote(const std::string& name) const {
    const std::string dir = m_root.file(kUser);
    // An empty name gives alice's folder itself, under m_root.
    return name.empty() ? dir : dir + "/" + name;
}

std::vector<std::string> TlsScreenTest::boxes() const {
    // The numeric value of box.kind indexes this array, so kind 1 prints as "error: text", the
    // form the fault tests compare.
    static const char* kinds[] = {"info", "error", "warning", "ask", "failure"};
    std::vector<std::string> log;
    for (const RecordedBox& box : ui.boxes())
        log.push_back(std::string(kinds[static_cast<int>(box.kind)]) + ": " +
                      box.text.toStdString());
    return log;
}

} // namespace tls_test
