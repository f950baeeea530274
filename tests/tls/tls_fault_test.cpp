// Every TLS failure as the user meets it through the backup screen: one box that names the
// host and our cause ("TLS with HOST failed: REASON"), never the server's reply code nor
// "Cannot connect to server." after it, and the screen closed after it, as after a connection
// that could not be made. A certificate the checks refuse first comes up in the certificate
// dialog, where the user cancels. Where the server keeps a log, it read nothing after the
// point of failure.
#include "tls/tls_screen_fixture.h"

#include "app/app_state.h"
#include "screens/to_ulvo.h"
#include "storage/storage_client.h"
#include "storage/trust_pins.h"
#include "support/fake_ftp_server.h"
#include "support/modal_driver.h"

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;

namespace tls_test {
namespace {

// prot_refusing_ftpd.py: AUTH TLS and PBSZ taken, PROT P refused.
class ProtRefusingServer : public ServerProcess {
public:
    explicit ProtRefusingServer(const TestCerts& certs) {
        const std::string script = VAULTRY_SOURCE_DIR "/tests/tls/prot_refusing_ftpd.py";
        const std::string cert = certs.file("server.pem");
        const std::string key = certs.file("server.key");
        const std::string log = commandsFile();
        for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
            const std::string port = std::to_string(freeLoopbackPort());
            const char* argv[] = {"/usr/bin/python3", script.c_str(), port.c_str(), cert.c_str(),
                                  key.c_str(),        log.c_str(),    nullptr};
            start(argv, std::stoi(port), m_dir.file("server.out"));
        }
    }
    std::string commandLog() const override { return readFile(commandsFile()); }

private:
    std::string commandsFile() const { return m_dir.file("commands.log"); }
    TempDir m_dir;
};

enum class Peer {
    Vsftpd,        // vsftpd requiring TLS, with the row's certificate
    VsftpdPlain,   // vsftpd without TLS: AUTH TLS refused
    ProtRefusing,  // an FTPS server that refuses PROT P
    CutHandshake,  // 234 to AUTH TLS, then the connection closes
    HangHandshake, // 234 to AUTH TLS, then not a word
    DivertedData,  // vsftpd, pinned; its data connections reach another TLS server
    HttpsLogin,    // the login host's certificate fails; the FTP server is never reached
};

struct FaultRow {
    const char* name;
    Peer peer;
    const char* cert;   // the certificate the server (or the login host) shows
    bool caFile;        // serv.ini names the test CA
    const char* dialog; // the reason the certificate dialog gives, or null when none comes
    std::string box;    // the one error box; the screen then closes
};

class TlsFaultBase : public TlsScreenTest {
protected:
    // Starts what the row needs and writes serv.ini; false when it cannot run.
    bool setUpPeer(const FaultRow& row) {
        const std::string ca = row.caFile ? "cafile=" + certs.ca() + "\n" : std::string();
        switch (row.peer) {
        case Peer::Vsftpd:
        case Peer::VsftpdPlain:
            if (!startFtp(row.cert, row.peer == Peer::Vsftpd))
                return false;
            writeServIni(servIni("127.0.0.1", m_ftp->port(), 15, ca));
            m_log = m_ftp.get();
            return true;
        case Peer::ProtRefusing:
            m_prot = std::make_unique<ProtRefusingServer>(certs);
            EXPECT_TRUE(m_prot->running()) << m_prot->error();
            writeServIni(servIni("127.0.0.1", m_prot->port(), 15, ca));
            m_log = m_prot.get();
            return m_prot->running();
        case Peer::CutHandshake:
        case Peer::HangHandshake:
            m_fake = std::make_unique<FakeFtpServer>(
                [cut = row.peer == Peer::CutHandshake](FakeFtpSession& s) {
                    s.reply("220 ready");
                    s.expect("AUTH TLS");
                    s.reply("234 go ahead");
                    if (cut)
                        s.closeControl();
                    else
                        s.waitClientClose(15000);
                });
            writeServIni(servIni("127.0.0.1", m_fake->port(), 3));
            return true;
        case Peer::DivertedData:
            return setUpDivertedData();
        case Peer::HttpsLogin:
            if (!startHttpsLogin(row.cert))
                return false;
            writeServIni(servIni("127.0.0.1", freeLoopbackPort(), 15, ca));
            return true;
        }
        return false;
    }

    // vsftpd with the self-signed certificate, reached through the relay on 127.0.0.2 and
    // pinned there; its passive ports lead to a TLS server with another certificate.
    bool setUpDivertedData() {
        if (!startFtp("selfsigned.pem"))
            return false;
        m_other = std::make_unique<TlsPeer>(certs, "renewed.pem");
        EXPECT_TRUE(m_other->running()) << m_other->error();
        std::map<int, int> divert;
        std::vector<int> ports{m_ftp->port()};
        for (int port = m_ftp->pasvLow(); port <= m_ftp->pasvHigh(); ++port) {
            ports.push_back(port);
            divert[port] = m_other->port();
        }
        m_relay = std::make_unique<WireRelay>(ports, divert);
        EXPECT_TRUE(m_relay->running()) << m_relay->error();
        const std::string pin = PlainFingerprint(opensslFingerprint(certs.file("selfsigned.pem")));
        writeServIni(servIni("127.0.0.2", m_ftp->port(), 15, "[TRUST]\n127.0.0.2=" + pin + "\n"));
        return m_other->running() && m_relay->running();
    }

    ServerProcess* m_log = nullptr; // the server whose command log tells what it read
    std::unique_ptr<ProtRefusingServer> m_prot;
    std::unique_ptr<FakeFtpServer> m_fake;
    std::unique_ptr<TlsPeer> m_other;
    std::unique_ptr<WireRelay> m_relay;
};

class TlsFault : public TlsFaultBase, public testing::WithParamInterface<FaultRow> {};

TEST_P(TlsFault, OneBoxThatNamesTheHostAndTheCause) {
    const FaultRow& row = GetParam();
    TLS_REQUIRE(setUpPeer(row));
    if (row.peer != Peer::HttpsLogin)
        startPlainLogin();
    writeFile(remote(".limit"), "5\n");
    if (row.dialog != nullptr)
        trust.queue(false);
    answerLogin();
    if (row.peer == Peer::HttpsLogin) // the login dialog comes back after the box
        ui.onBox = [](const RecordedBox&) { cancelLogin(); };

    auto screen = openBackup();
    ASSERT_TRUE(waitClosed(*screen, 40)) << ::testing::PrintToString(boxes());
    EXPECT_EQ(boxes(), std::vector<std::string>{"error: " + row.box});

    if (row.dialog != nullptr) {
        ASSERT_EQ(trust.seen().size(), 1u);
        EXPECT_EQ(trust.seen().front().message.toStdString(),
                  "The server 127.0.0.1 presented a certificate that cannot be checked: " +
                      std::string(row.dialog) + ".");
    } else {
        EXPECT_TRUE(trust.seen().empty());
    }
    if (m_log != nullptr) {
        const std::string seen = m_log->commandLog();
        EXPECT_TRUE(serverReadCommand(seen, "AUTH TLS")) << seen;
        for (const char* command : {"USER", "PASS"})
            EXPECT_FALSE(serverReadCommand(seen, command)) << command << " in\n" << seen;
    }
    if (m_fake) {
        EXPECT_EQ(m_fake->commands(), std::vector<std::string>{"AUTH TLS"});
    }
    if (m_web) {
        drainEvents();
        EXPECT_EQ(m_web->accessLog(), "") << "the login request went out";
    }
}

// A listing of a later slot check whose data connection meets another certificate (after a
// delete, say): said once, and nothing said about a limit the server could not be asked for.
TEST_F(TlsFaultBase, ASlotCheckThatMeetsAnotherCertificateSaysItOnce) {
    TLS_REQUIRE(setUpDivertedData());
    writeFile(remote(".limit"), "5\n");
    TVaultry client;
    client.FtpUser = kFtpUser;
    client.FtpPassword = kFtpPassword;
    client.LoginUser = kUser;
    ASSERT_TRUE(client.OpenSession()) << client.ErrorMessage();
    const TSlotCheck check = client.CheckSlots();
    EXPECT_FALSE(check.UploadAllowed);
    EXPECT_FALSE(check.LimitKnown);
    EXPECT_FALSE(client.Online);
    EXPECT_EQ(boxes(), std::vector<std::string>{"error: TLS with 127.0.0.2 failed: the data "
                                                "connection presented another certificate"});
}

const std::string kHost = "TLS with 127.0.0.1 failed: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, TlsFault,
    testing::Values(
        FaultRow{"SelfSigned", Peer::Vsftpd, "selfsigned.pem", false, "certificate is self-signed",
                 kHost + "certificate is self-signed"},
        FaultRow{"Expired", Peer::Vsftpd, "expired.pem", true, "certificate has expired",
                 kHost + "certificate has expired"},
        FaultRow{"ForAnotherName", Peer::Vsftpd, "wrongname.pem", true,
                 "certificate is for another name", kHost + "certificate is for another name"},
        FaultRow{"UnknownIssuer", Peer::Vsftpd, "unknown.pem", true,
                 "certificate issuer is unknown", kHost + "certificate issuer is unknown"},
        FaultRow{"AuthTlsRefused", Peer::VsftpdPlain, "", false, nullptr,
                 kHost + "the server refused AUTH TLS (Please login with USER and PASS.)"},
        FaultRow{"ProtPRefused", Peer::ProtRefusing, "server.pem", true, nullptr,
                 kHost + "the server refused PROT P (Protection level refused.)"},
        FaultRow{"HandshakeCutOff", Peer::CutHandshake, "", false, nullptr,
                 kHost + "the connection closed during the handshake"},
        FaultRow{"HandshakeHangs", Peer::HangHandshake, "", false, nullptr,
                 kHost + "no answer within 3 s"},
        FaultRow{"DataConnectionsCertificate", Peer::DivertedData, "renewed.pem", false, nullptr,
                 "TLS with 127.0.0.2 failed: the data connection presented another certificate"},
        FaultRow{"HttpsLoginUnknownIssuer", Peer::HttpsLogin, "unknown.pem", false,
                 "certificate issuer is unknown", kHost + "certificate issuer is unknown"},
        FaultRow{"HttpsLoginExpired", Peer::HttpsLogin, "expired.pem", true,
                 "certificate has expired", kHost + "certificate has expired"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace tls_test
