#pragma once

#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/login_service.h"
#include "support/work_dir.h"
#include "tls/tls_fixture.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class TfrmFromUlvo;
class TfrmToUlvo;
class QWidget;

namespace tls_test {

// Answers every certificate dialog (frmTrust) that comes up while it lives, with the queued
// answers in order, and keeps what each one showed. A dialog that finds no answer queued is
// cancelled and counted as unexpected.
class TrustAnswers {
public:
    struct Seen {
        QString message, subject, issuer, validFrom, validUntil, fingerprint, question;
    };

    TrustAnswers();
    TrustAnswers(const TrustAnswers&) = delete;
    TrustAnswers& operator=(const TrustAnswers&) = delete;

    void queue(bool trust) { m_answers.push_back(trust); }
    const std::vector<Seen>& seen() const { return m_seen; }
    int unexpected() const { return m_unexpected; }

private:
    void poll();

    QTimer m_poll;
    std::deque<bool> m_answers;
    std::vector<Seen> m_seen;
    int m_unexpected = 0;
    QPointer<QWidget> m_last;
};

// The servers and files of a run through the screens with TLS: vsftpd requiring TLS (with a
// certificate of TestCerts) holding alice's remote directory, a login over plain http (the
// reference service) or over https (lighttpd with its own certificate), serv.ini in a folder of
// the test's own, a data folder and a working folder. Boxes go to `ui`, certificate dialogs
// to `trust`.
class TlsScreenTest : public testing::Test {
protected:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "pw-alice";
    // A system account of its own for vsftpd: the scramble carries only letters, digits, "_"
    // and "!".
    static constexpr const char* kFtpUser = "vaultrytls";
    static constexpr const char* kFtpPassword = "VaultryTls_1";

    void SetUp() override;
    void TearDown() override;

    // vsftpd with `cert` (TLS required), or without TLS. False when it did not start, with
    // `skip` saying why when it cannot run here (a failure recorded otherwise).
    bool startFtp(const std::string& cert, bool tls = true);
    // The login over https at 127.0.0.1, lighttpd showing `cert`; false as above.
    bool startHttpsLogin(const std::string& cert);
    // The login over plain http (the reference service).
    void startPlainLogin();
    // serv.ini: the FTP server at host:port with TLS on, `timeout` seconds, and `more` after.
    std::string servIni(const std::string& host, int port, int timeout = 15,
                        const std::string& more = {}) const;
    void writeServIni(const std::string& text);
    std::string servIniPath() const { return m_settings.file("serv.ini"); }

    // Answers the next login dialog with alice's credentials, or cancels it.
    static void answerLogin();
    static void cancelLogin();
    // A screen shown; the backup screen once its list and slot check are done (false when
    // they did not come).
    std::unique_ptr<TfrmToUlvo> openBackup();
    bool waitForSlotCheck(TfrmToUlvo& screen);
    std::unique_ptr<TfrmFromUlvo> openRestore();
    // The screen closes within the limit.
    static bool waitClosed(QWidget& screen, int seconds = 30);

    std::string remote(const std::string& name = {}) const;
    const std::string& dataDir() const { return m_data.path(); }
    // "kind: text" of every box, in order.
    std::vector<std::string> boxes() const;
    // What the FTP server logged of the commands it read.
    std::string ftpCommands() const { return m_ftp ? m_ftp->commandLog() : std::string(); }

    std::string skip; // why a server cannot run here
    testing_support::UiRecorder ui;
    TrustAnswers trust;
    testing_support::TestCerts certs;
    std::unique_ptr<testing_support::VsFtpServer> m_ftp;
    std::unique_ptr<testing_support::LighttpdServer> m_web;
    std::unique_ptr<testing_support::LoginService> m_login;
    testing_support::TempDir m_root;
    testing_support::TempDir m_settings;
    testing_support::TempDir m_users;
    testing_support::TempDir m_data;
    testing_support::WorkDir m_work;
};

// Ends the test when a server did not start: skipped when it cannot run here.
#define TLS_REQUIRE(started)                                                                       \
    do {                                                                                           \
        if (!(started)) {                                                                          \
            if (!skip.empty())                                                                     \
                GTEST_SKIP() << skip;                                                              \
            return;                                                                                \
        }                                                                                          \
    } while (0)

} // namespace tls_test
