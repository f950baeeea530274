// The certificate check the clients offer their owner: asked once per server, after the
// handshake and before a byte of FTP or HTTP goes out; its time is not the request's; data
// connections show the control connection's certificate and ask nothing.
#include "net/ftp_client.h"
#include "net/http_client.h"

#include "support/fake_http_server.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "tls/tls_fixture.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testing_support;
using vaultry::TFtpClient;
using vaultry::TlsCertificate;
using vaultry::TlsVerdict;

namespace {

// vsftpd requiring TLS, with a certificate its client has no CA for.
class CheckedFtps : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
        server = std::make_unique<VsFtpServer>(root.path(), vsftpdTlsConf(certs, "unknown.pem"));
        if (!server->skipReason().empty())
            GTEST_SKIP() << server->skipReason();
        ASSERT_TRUE(server->running()) << server->error();
        ftp.HostName = "localhost";
        ftp.Port = std::to_string(server->port());
        ftp.UserName = server->user();
        ftp.PassWord = server->password();
        ftp.UseTls = true;
        ftp.Passive = true;
        ftp.Timeout = 10;
    }

    // The commands the server has read so far.
    std::string commands() const { return server->commandLog(); }

    TestCerts certs;
    TempDir root;
    TempDir local;
    std::unique_ptr<VsFtpServer> server;
    TFtpClient ftp;
};

TEST_F(CheckedFtps, AskedOnceWithWhatTheServerShowedBeforeAnyCommand) {
    std::vector<TlsCertificate> asked;
    std::string seenWhileAsked;
    ftp.TlsCheck = [&](const TlsCertificate& peer) {
        asked.push_back(peer);
        // PBSZ is waiting in the socket: were it sent, the server would log it within this.
        waitFor([&] { return commands().find("PBSZ") != std::string::npos; },
                std::chrono::milliseconds(400));
        seenWhileAsked = commands();
        return TlsVerdict{true, {}};
    };
    ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
    EXPECT_NE(seenWhileAsked.find("AUTH TLS"), std::string::npos) << seenWhileAsked;
    EXPECT_EQ(seenWhileAsked.find("PBSZ"), std::string::npos) << seenWhileAsked;
    EXPECT_EQ(seenWhileAsked.find("USER"), std::string::npos) << seenWhileAsked;

    // Data connections, resumed or not, show the same certificate and ask nothing.
    const std::string content = randomBytes(300UL * 1024, 5);
    writeFile(local.file("up.ulb"), content);
    ftp.HostFileName = "up.ulb";
    ftp.LocalFileName = local.file("up.ulb");
    ASSERT_TRUE(ftp.Put()) << ftp.ErrorMessage();
    ftp.LocalFileName = local.file("down.ulb");
    ASSERT_TRUE(ftp.Get()) << ftp.ErrorMessage();
    EXPECT_EQ(readFile(local.file("down.ulb")), content);
    ftp.HostFileName.clear();
    ftp.LocalFileName = local.file("dir.txt");
    ASSERT_TRUE(ftp.Dir()) << ftp.ErrorMessage();

    ASSERT_EQ(asked.size(), 1u);
    const TlsCertificate& peer = asked.front();
    EXPECT_EQ(peer.host, "localhost");
    EXPECT_EQ(peer.problem, "certificate issuer is unknown");
    EXPECT_EQ(peer.subject, "CN=localhost");
    EXPECT_EQ(peer.issuer, "CN=Somebody Else's CA");
    EXPECT_EQ(peer.fingerprint, opensslFingerprint(certs.file("unknown.pem")));
    const std::regex date(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)");
    EXPECT_TRUE(std::regex_match(peer.validFrom, date)) << peer.validFrom;
    EXPECT_TRUE(std::regex_match(peer.validUntil, date)) << peer.validUntil;
    EXPECT_LT(peer.validFrom, peer.validUntil);
}

struct RefusalRow {
    const char* name;
    std::function<TlsVerdict(const TlsCertificate&)> check;
    const char* message;
};

class CheckedFtpsRefusal : public CheckedFtps, public testing::WithParamInterface<RefusalRow> {};

// A refusal ends the session with one message; the server read AUTH TLS and nothing after it.
TEST_P(CheckedFtpsRefusal, EndsTheSessionBeforeAnyCommand) {
    ftp.TlsCheck = GetParam().check;
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.ErrorMessage(), GetParam().message);
    EXPECT_TRUE(ftp.TlsFailed());
    EXPECT_FALSE(ftp.Connected());
    const std::string seen = commands();
    EXPECT_NE(seen.find("AUTH TLS"), std::string::npos) << seen;
    for (const char* command : {"PBSZ", "PROT", "USER", "PASS"})
        EXPECT_EQ(seen.find(command), std::string::npos) << command << " in\n" << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckedFtpsRefusal,
    testing::Values(RefusalRow{"WithItsOwnReason",
                               [](const TlsCertificate&) {
                                   return TlsVerdict{false, "it is not the pin"};
                               },
                               "TLS with localhost failed: it is not the pin"},
                    RefusalRow{"WithTheCertificatesProblem",
                               [](const TlsCertificate&) {
                                   return TlsVerdict{false, {}};
                               },
                               "TLS with localhost failed: certificate issuer is unknown"},
                    RefusalRow{"ByAFailingCheck",
                               [](const TlsCertificate&) -> TlsVerdict {
                                   throw std::runtime_error("the settings cannot be read");
                               },
                               "TLS with localhost failed: the settings cannot be read"}),
    [](const auto& row) { return std::string(row.param.name); });

// The user may think longer than the server's time-out: the request waits for the answer.
TEST_F(CheckedFtps, TheAnswersTimeIsNotTheRequests) {
    ftp.Timeout = 1;
    ftp.TlsCheck = [](const TlsCertificate&) {
        bool answered = false;
        QTimer::singleShot(2500, [&] { answered = true; });
        waitFor([&] { return answered; });
        return TlsVerdict{true, {}};
    };
    EXPECT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
    EXPECT_TRUE(ftp.Connected());
}

// The same for the login's HTTPS: lighttpd with the test CA's certificate, which the client
// is given no CA for.
TEST(CheckedHttps, AskedBeforeTheRequestAndARefusalSendsNothing) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok());
    TempDir data;
    writeFile(data.file("users.tsv"), usersFileLine("u", "p", "ftpuser", "ftppass"));
    LighttpdServer web(certs, data.file("users.tsv"));
    if (!web.skipReason().empty())
        GTEST_SKIP() << web.skipReason();
    ASSERT_TRUE(web.running()) << web.error();
    const std::string url = "https://localhost:" + std::to_string(web.httpsPort()) +
                            "/~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=u&hash=x";
    for (const bool trust : {false, true}) {
        vaultry::THttpClient client;
        client.URL = url;
        client.Timeout = 15;
        std::ostringstream body;
        client.RcvdStream = &body;
        int asked = 0;
        std::string logWhileAsked = "-";
        client.TlsCheck = [&](const TlsCertificate& peer) {
            ++asked;
            EXPECT_EQ(peer.problem, "certificate issuer is unknown");
            logWhileAsked = web.accessLog();
            return TlsVerdict{trust, {}};
        };
        std::string raised;
        try {
            client.Get();
        } catch (const vaultry::EHttpException& e) {
            raised = e.what();
        }
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(logWhileAsked, "") << "a request went out before the answer";
        if (trust) {
            EXPECT_EQ(raised, "");
            EXPECT_EQ(client.StatusCode(), 200);
            EXPECT_EQ(client.TlsFailure(), "");
        } else {
            EXPECT_EQ(raised, "TLS with localhost failed: certificate issuer is unknown");
            EXPECT_EQ(client.TlsFailure(), raised);
        }
    }
    // lighttpd writes its log a little later: one line, the trusted request's.
    ASSERT_TRUE(waitFor([&] { return !web.accessLog().empty(); }));
    const std::string log = web.accessLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A server that takes the connection and never answers the handshake.
TEST(CheckedHttps, AHandshakeThatHangsNamesTheHostAndTheWait) {
    FakeHttpServer silent({FakeReply{{}, false}});
    vaultry::THttpClient client;
    client.URL = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    client.Timeout = 1;
    std::string raised;
    try {
        client.Get();
    } catch (const vaultry::EHttpException& e) {
        raised = e.what();
    }
    EXPECT_EQ(raised, "TLS with 127.0.0.1 failed: no answer within 1 s");
    EXPECT_EQ(client.TlsFailure(), raised);
}

} // namespace
