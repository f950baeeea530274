// Explicit FTPS (AUTH TLS, PBSZ 0, PROT P) against a real vsftpd, and a real proftpd with mod_tls,
// that require TLS for logins and data and the reuse of the control connection's TLS session on
// data connections.
#include "net/ftp_client.h"

#include "support/fake_ftp_server.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/unpacked_ftp_servers.h"
#include "tls/tls_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

using namespace testing_support;
using vaultry::TFtpClient;

namespace {

class FtpsFixture {
protected:
    // Starts vsftpd with `cert`; false (with skip or failure recorded) when it cannot run.
    bool startServer(const std::string& cert = "server.pem", bool tls = true) {
        if (!certsMade())
            return false;
        server = std::make_unique<VsFtpServer>(root.path(), tls ? vsftpdTlsConf(certs, cert) : "");
        if (!usable(*server))
            return false;
        aimClient(server->port(), server->user(), server->password());
        return true;
    }

    // proftpd with mod_tls instead; false with a skip or failure recorded when it cannot run.
    bool startProftpd() {
        if (!certsMade())
            return false;
        proftpd = std::make_unique<ProFtpServer>(root.path(), false, proftpdTlsConf(certs));
        if (!usable(*proftpd))
            return false;
        aimClient(proftpd->port(), ProFtpServer::kUser, ProFtpServer::kPassword);
        return true;
    }

    bool certsMade() {
        if (!certs.ok())
            ADD_FAILURE() << "openssl could not make the test certificates";
        return certs.ok();
    }

    // A server that cannot run here records a skip; one that should but does not, a failure.
    template <class Server> bool usable(const Server& started) {
        if (!started.skipReason().empty()) {
            skipReason = started.skipReason();
            return false;
        }
        if (!started.running()) {
            ADD_FAILURE() << started.error();
            return false;
        }
        return true;
    }

    // The client, over TLS, to localhost (the name the test certificate carries).
    void aimClient(int port, const std::string& user, const std::string& password) {
        ftp.HostName = "localhost";
        ftp.Port = std::to_string(port);
        ftp.UserName = user;
        ftp.PassWord = password;
        ftp.UseTls = true;
        ftp.TlsCaFile = certs.ca();
        ftp.Timeout = 30;
        ftp.OnDisplay = [this](TFtpClient&, const std::string& msg) { trace += msg + "\n"; };
    }

    TestCerts certs;
    TempDir root;
    TempDir local;
    std::unique_ptr<VsFtpServer> server;
    std::unique_ptr<ProFtpServer> proftpd;
    std::string skipReason;
    TFtpClient ftp;
    std::string trace;
};

struct TransferRow {
    const char* server; // "vsftpd" or "proftpd"
    bool passive;
};

class FtpsTransfer : public FtpsFixture, public testing::TestWithParam<TransferRow> {};

// List, upload and download, each byte for byte, on each server in passive and active mode.
TEST_P(FtpsTransfer, ListUploadDownloadByteForByte) {
    const bool started =
        std::string(GetParam().server) == "proftpd" ? startProftpd() : startServer();
    if (!started) {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        return;
    }
    ftp.Passive = GetParam().passive;
    // Image type (TYPE I below): proftpd, unlike vsftpd, really converts line ends in ASCII.
    ftp.Binary = true;
    const std::string content = randomBytes(3 * 1024 * 1024 + 17, 14);
    writeFile(local.file("up.ulb"), content);
    writeFile(root.file("there.ulb"), "already there\n");

    ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage() << "\n" << trace;
    EXPECT_NE(trace.find("> AUTH TLS\n"), std::string::npos);
    EXPECT_NE(trace.find("> PROT P\n"), std::string::npos);
    ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    ftp.HostFileName = "up.ulb";
    ftp.LocalFileName = local.file("up.ulb");
    ASSERT_TRUE(ftp.Put()) << ftp.ErrorMessage() << "\n" << trace;
    EXPECT_EQ(readFile(root.file("up.ulb")), content);

    ftp.LocalFileName = local.file("down.ulb");
    ASSERT_TRUE(ftp.Get()) << ftp.ErrorMessage() << "\n" << trace;
    EXPECT_EQ(readFile(local.file("down.ulb")), content);

    ftp.HostFileName.clear();
    ftp.LocalFileName = local.file("dir.txt");
    ASSERT_TRUE(ftp.Dir()) << ftp.ErrorMessage() << "\n" << trace;
    const std::string listing = readFile(local.file("dir.txt"));
    EXPECT_NE(listing.find(" up.ulb\r\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" there.ulb\r\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.substr(0, 1), "-");
    EXPECT_TRUE(ftp.Quit());
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpsTransfer,
                         testing::Values(TransferRow{"vsftpd", true}, TransferRow{"vsftpd", false},
                                         TransferRow{"proftpd", true},
                                         TransferRow{"proftpd", false}),
                         [](const auto& row) {
                             return std::string(row.param.server) +
                                    (row.param.passive ? "_passive" : "_active");
                         });

struct CertRow {
    const char* cert;
    const char* reason;
};

class FtpsCertificate : public FtpsFixture, public testing::TestWithParam<CertRow> {};

// A certificate that fails the check ends the session before the user name goes out, with one
// message naming the host and the reason.
TEST_P(FtpsCertificate, IsRefusedWithHostAndReason) {
    if (!startServer(GetParam().cert)) {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        return;
    }
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.ErrorMessage(), std::string("TLS with localhost failed: ") + GetParam().reason)
        << trace;
    EXPECT_TRUE(ftp.TlsFailed());
    EXPECT_EQ(trace.find("> USER"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("> PASS"), std::string::npos) << trace;
    EXPECT_FALSE(ftp.Connected());
}

INSTANTIATE_TEST_SUITE_P(Rows, FtpsCertificate,
                         testing::Values(CertRow{"expired.pem", "certificate has expired"},
                                         CertRow{"wrongname.pem",
                                                 "certificate is for another name"},
                                         CertRow{"unknown.pem", "certificate issuer is unknown"}),
                         [](const auto& row) {
                             std::string name = row.param.cert;
                             return name.substr(0, name.find('.'));
                         });

TEST(FtpsRefused, ServerWithoutTlsEndsTheSessionBeforeThePassword) {
    TempDir root;
    VsFtpServer server(root.path()); // ssl_enable=NO: AUTH TLS is refused
    if (!server.skipReason().empty())
        GTEST_SKIP() << server.skipReason();
    ASSERT_TRUE(server.running()) << server.error();
    TFtpClient ftp;
    std::string trace;
    int sessionClosed = 0;
    ftp.OnDisplay = [&](TFtpClient&, const std::string& msg) { trace += msg + "\n"; };
    ftp.OnSessionClosed = [&](TFtpClient&, int) { ++sessionClosed; };
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(server.port());
    ftp.UserName = server.user();
    ftp.PassWord = server.password();
    ftp.UseTls = true;
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.ErrorMessage(),
              "TLS with 127.0.0.1 failed: the server refused AUTH TLS (Please login with USER "
              "and PASS.)");
    EXPECT_TRUE(ftp.TlsFailed());
    EXPECT_EQ(trace.find("> USER"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("> PASS"), std::string::npos) << trace;
    EXPECT_FALSE(ftp.Connected());
    EXPECT_TRUE(waitFor([&] { return sessionClosed == 1; }));
}

// A server that accepts AUTH TLS and then says nothing: the time limit ends the wait, and the
// message says it was the handshake.
TEST(FtpsStalled, HandshakeThatNeverEndsHitsTheTimeLimit) {
    FakeFtpServer server([](FakeFtpSession& s) {
        s.reply("220 ready");
        s.expect("AUTH TLS");
        s.reply("234 go ahead");
        s.waitClientClose(8000);
    });
    TFtpClient ftp;
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(server.port());
    ftp.UserName = "u";
    ftp.PassWord = "p";
    ftp.UseTls = true;
    ftp.Timeout = 2;
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.ErrorMessage(), "TLS with 127.0.0.1 failed: no answer within 2 s");
    EXPECT_TRUE(ftp.TlsFailed());
    EXPECT_FALSE(ftp.Connected());
    EXPECT_TRUE(waitFor([&] { return server.finished(); }));
    EXPECT_EQ(server.commands(), std::vector<std::string>{"AUTH TLS"});
}

} // namespace
