// The login over https to the CGI login script under a real lighttpd, backups over FTPS to a
// real vsftpd, and what crosses the wire while they run.
#include "net/http_client.h"
#include "storage/crypt.h"
#include "storage/login.h"
#include "storage/storage_client.h"

#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/work_dir.h"
#include "tls/tls_fixture.h"

#include <QByteArray>
#include <QLineEdit>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

const char* const kScript = "/~ziziruzezud_uvive/py-bin/vaultrylogin.py";
// A system account of its own: the scramble carries only letters, digits, "_" and "!".
const char* const kFtpUser = "vaultrytls";
const char* const kFtpPassword = "VaultryTls_1";

// Points the login dialog at a login host, and the storage client at a serv.ini of this test,
// for the lifetime of the object.
class Environment {
public:
    explicit Environment(const std::string& loginHost) {
        qputenv("VAULTRY_LOGIN_HOST", QByteArray::fromStdString(loginHost));
        qputenv("VAULTRY_SETTINGS_DIR", QByteArray::fromStdString(m_settings.path()));
    }
    ~Environment() {
        qunsetenv("VAULTRY_LOGIN_HOST");
        qunsetenv("VAULTRY_SETTINGS_DIR");
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    void writeSettings(const std::string& host, int port, bool tls, const std::string& caFile) {
        writeFile(m_settings.file("serv.ini"),
                  "[SERVER]\nport=" + std::to_string(port) + "\nhost=" + host +
                      "\npassive=1\nbinary=1\ntimeout=15\ntls=" + (tls ? "1" : "0") +
                      "\ncafile=" + caFile + "\n");
    }

private:
    TempDir m_settings;
};

std::string login(TfrmLogin& dialog, const std::string& user, const std::string& password) {
    dialog.edUsername->setText(QString::fromStdString(user));
    dialog.edPassword->setText(QString::fromStdString(password));
    dialog.btnOKClick();
    return dialog.Status;
}

// The servers every test here needs; skipped() when this machine cannot run them.
struct Servers {
    TestCerts certs;
    TempDir root;
    TempDir data;
    std::unique_ptr<VsFtpServer> ftp;
    std::unique_ptr<LighttpdServer> web;
    std::string skip;

    explicit Servers(bool tls) {
        EXPECT_TRUE(certs.ok()) << "openssl could not make the test certificates";
        writeFile(data.file("users.tsv"),
                  usersFileLine("John Smith", "pw 1", kFtpUser, kFtpPassword) +
                      usersFileLine("Zo\xC3\xAB", "pw 2", kFtpUser, kFtpPassword));
        ftp = std::make_unique<VsFtpServer>(root.path(), tls ? vsftpdTlsConf(certs) : "", kFtpUser,
                                            kFtpPassword);
        skip = ftp->skipReason();
        if (skip.empty()) {
            web = std::make_unique<LighttpdServer>(certs, data.file("users.tsv"));
            skip = web->skipReason();
        }
        if (skip.empty()) {
            EXPECT_TRUE(ftp->running()) << ftp->error();
            EXPECT_TRUE(web->running()) << web->error();
        }
        std::filesystem::create_directory(root.file("John Smith"));
        std::filesystem::permissions(root.file("John Smith"), std::filesystem::perms::all);
    }
    bool ready() const { return skip.empty() && ftp->running() && web->running(); }
};

// Logs in as "John Smith" with the dialog, then opens the storage session and uploads
// `archive` as backup.ulb. False (with failures recorded) when a step fails.
bool loginAndBackup(const std::string& caFile, const std::string& archive, WorkDir& work) {
    TfrmLogin dialog;
    dialog.TlsCaFile = caFile;
    if (login(dialog, "John Smith", "pw 1") != TfrmLogin::CanConnectYes) {
        ADD_FAILURE() << "login: " << dialog.Status;
        return false;
    }
    EXPECT_EQ(dialog.StoreUser, kFtpUser);
    EXPECT_EQ(dialog.StorePassword, kFtpPassword);
    TVaultry client;
    client.FtpUser = dialog.StoreUser;
    client.FtpPassword = dialog.StorePassword;
    client.LoginUser = "John Smith";
    if (!client.OpenSession()) {
        ADD_FAILURE() << "session: " << client.ErrorMessage();
        return false;
    }
    writeFile(work.file("backup.ulb"), archive);
    bool uploaded = false;
    client.OnUploadDone = [&](TVaultry&) { uploaded = true; };
    if (!client.Upload("backup.ulb") ||
        !waitFor([&] { return uploaded; }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "upload: " << client.ErrorMessage();
        return false;
    }
    std::filesystem::remove(work.file("backup.ulb"));
    EXPECT_TRUE(client.Download("backup.ulb")) << client.ErrorMessage();
    EXPECT_EQ(readFile(work.file("backup.ulb")), archive);
    client.Quit();
    return true;
}

} // namespace

TEST(SecureLogin, HttpsLoginThenBackupOverFtps) {
    Servers servers(true);
    if (!servers.skip.empty())
        GTEST_SKIP() << servers.skip;
    ASSERT_TRUE(servers.ready());
    UiRecorder ui;
    WorkDir work;
    Environment env("https://localhost:" + std::to_string(servers.web->httpsPort()));
    env.writeSettings("localhost", servers.ftp->port(), true, servers.certs.ca());
    const std::string archive = randomBytes(700 * 1024 + 3, 41);
    ASSERT_TRUE(loginAndBackup(servers.certs.ca(), archive, work));
    EXPECT_EQ(readFile(servers.root.file("John Smith/backup.ulb")), archive);
    EXPECT_TRUE(ui.boxes().empty());
}

// Names the request line cannot carry as they stand go out percent-encoded and reach the
// script (Apache refuses a raw space with 400 before any script runs; lighttpd is the peer here).
TEST(SecureLogin, NamesWithSpacesAndNonAsciiLetters) {
    Servers servers(false);
    if (!servers.skip.empty())
        GTEST_SKIP() << servers.skip;
    ASSERT_TRUE(servers.ready());
    UiRecorder ui;
    Environment env("127.0.0.1:" + std::to_string(servers.web->port()));
    const char* rows[][2] = {{"John Smith", "pw 1"}, {"Zo\xC3\xAB", "pw 2"}};
    for (const auto& row : rows) {
        TfrmLogin dialog;
        EXPECT_EQ(login(dialog, row[0], row[1]), TfrmLogin::CanConnectYes) << row[0];
        EXPECT_EQ(dialog.EnteredUser, row[0]);
    }
    TfrmLogin wrong;
    EXPECT_EQ(login(wrong, "John Smith", "pw 2"), TfrmLogin::CanConnectNo);
}

TEST(SecureLogin, RelocationToHttpsIsFollowedBackToHttpIsNot) {
    Servers servers(false);
    if (!servers.skip.empty())
        GTEST_SKIP() << servers.skip;
    ASSERT_TRUE(servers.ready());
    const std::string query =
        std::string(kScript) + "?username=John%20Smith&hash=" + TCrypt().Digest("pw 1");
    const std::string http = "http://localhost:" + std::to_string(servers.web->port());
    const std::string https = "https://localhost:" + std::to_string(servers.web->httpsPort());
    struct Row {
        std::string url;
        int raisedCode; // 0: returns
        std::string raisedText;
    };
    const std::vector<Row> rows{
        {https + query, 0, ""},
        {http + "/tohttps" + query, 0, ""},
        {https + "/tohttp" + query, 501, "Relocation from https to http refused"},
    };
    for (const auto& row : rows) {
        vaultry::THttpClient client;
        std::ostringstream body;
        client.RcvdStream = &body;
        client.TlsCaFile = servers.certs.ca();
        client.Timeout = 15;
        client.URL = row.url;
        int code = 0;
        std::string text;
        try {
            client.Get();
        } catch (const vaultry::EHttpException& e) {
            code = e.ErrorCode();
            text = e.what();
        }
        EXPECT_EQ(code, row.raisedCode) << row.url << ": " << text;
        EXPECT_EQ(text, row.raisedText) << row.url;
        if (row.raisedCode == 0) {
            EXPECT_EQ(client.StatusCode(), 200) << row.url;
            EXPECT_EQ(body.str().rfind("LOGIN,CAN_CONNECT_YES,", 0), 0u) << body.str();
        }
    }
}

// A relay between the client and both servers records every byte. With TLS on, neither the
// FTP password, nor the password's SHA-1, nor any piece of the archive crosses in clear; with
// it off, all of them do (which shows the relay sees the traffic).
class WireCheck : public testing::TestWithParam<bool> {};

TEST_P(WireCheck, SecretsAndArchiveBytesInClearOnlyWithoutTls) {
    const bool tls = GetParam();
    Servers servers(tls);
    if (!servers.skip.empty())
        GTEST_SKIP() << servers.skip;
    ASSERT_TRUE(servers.ready());
    std::vector<int> ports{servers.ftp->port(), servers.web->port(), servers.web->httpsPort()};
    for (int p = servers.ftp->pasvLow(); p <= servers.ftp->pasvLow() + 99; ++p)
        ports.push_back(p);
    WireRelay relay(ports);
    ASSERT_TRUE(relay.running()) << relay.error();

    UiRecorder ui;
    WorkDir work;
    Environment env(tls ? "https://127.0.0.2:" + std::to_string(servers.web->httpsPort())
                        : "127.0.0.2:" + std::to_string(servers.web->port()));
    env.writeSettings("127.0.0.2", servers.ftp->port(), tls, tls ? servers.certs.ca() : "");
    const std::string archive = randomBytes(400UL * 1024, 77);
    ASSERT_TRUE(loginAndBackup(servers.certs.ca(), archive, work));

    const std::string wire = relay.record();
    ASSERT_GT(wire.size(), 2 * archive.size()); // the upload and the download passed
    const std::vector<std::string> secrets{kFtpPassword, TCrypt().Digest("pw 1")};
    for (const auto& secret : secrets)
        EXPECT_EQ(wire.find(secret) != std::string::npos, !tls) << secret;
    int slicesInClear = 0;
    const std::size_t kSlice = 16;
    for (std::size_t at = 0; at + kSlice <= archive.size(); at += archive.size() / 256)
        slicesInClear += wire.find(archive.substr(at, kSlice)) != std::string::npos ? 1 : 0;
    if (tls)
        EXPECT_EQ(slicesInClear, 0);
    else
        EXPECT_EQ(slicesInClear, 256);
}

INSTANTIATE_TEST_SUITE_P(Modes, WireCheck, testing::Values(true, false),
                         [](const auto& row) { return row.param ? "tls" : "plain"; });
