/*
 * Makes the test certificates with a shell script, builds the TLS configuration text for vsftpd
 * and proftpd, and starts the helper processes: lighttpd for the https login, a Python relay and
 * openssl s_server. Each helper retries its start up to three times on fresh loopback ports while
 * running() is still false. The files of TestCerts feed the configuration text and the command
 * lines of every helper. Two free functions read results back: one finds whether a server's
 * command log holds a command, the other computes a certificate's fingerprint.
 */
#include "tls/tls_fixture.h"

#include "storage/crypt.h"
#include "support/unpacked_ftp_servers.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace testing_support {

TestCerts::TestCerts() {
    const std::string command = std::string("/bin/sh ") + VAULTRY_SOURCE_DIR +
                                "/tests/support/make_test_certs.sh '" + m_dir.path() + "'";
    // ok() is true only when the script exits with status 0; any failure of the shell or the
    // script leaves it false, and SetUp then stops the test.
    m_ok = std::system(command.c_str()) == 0;
}

std::string vsftpdTlsConf(const TestCerts& certs, const std::string& cert) {
    // Each setting ends in a newline, so the text can be passed as extra configuration lines after
    // whatever else the server gets.
    return "ssl_enable=YES\nrsa_cert_file=" + certs.file(cert) +
           "\nrsa_private_key_file=" + certs.file("server.key") +
           "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n";
}

std::string proftpdTlsConf(const TestCerts& certs) {
    return "ModulePath " + ProFtpServer::modulePath() +
           "\nLoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\n"
           "TLSProtocol TLSv1.2 TLSv1.3\nTLSRSACertificateFile " +
           certs.file("server.pem") + "\nTLSRSACertificateKeyFile " + certs.file("server.key") +
           "\n";
}

std::string usersFileLine(const std::string& user, const std::string& password,
                          const std::string& ftpUser, const std::string& ftpPassword, int slots) {
    // The fields are tab-separated: user, digest of the password, FTP user, FTP password, slot
    // count. For example, ("alice", "pw-alice", "vaultrytls", "VaultryTls_1", 5) gives "alice",
    // the digest, "vaultrytls", "VaultryTls_1" and "5", followed by a newline.
    return user + "\t" + TCrypt().Digest(password) + "\t" + ftpUser + "\t" + ftpPassword + "\t" +
           std::to_string(slots) + "\n";
}

LighttpdServer::LighttpdServer(const TestCerts& certs, const std::string& usersFile,
                               const std::string& cert) {
    const char* lighttpd = "/usr/sbin/lighttpd";
    // With no executable lighttpd or no OpenSSL module, only m_skipReason is set and nothing
    // starts; callers check skipReason() before running().
    if (::access(lighttpd, X_OK) != 0 ||
        !std::filesystem::exists("/usr/lib/lighttpd/mod_openssl.so")) {
        m_skipReason = "lighttpd with lighttpd-mod-openssl is not installed";
        return;
    }
    const std::string bin = m_dir.file("home/ziziruzezud_uvive/public_html/py-bin");
    std::filesystem::create_directories(bin);
    // The script goes under the user's public_html folder, which mod_userdir maps and mod_cgi runs
    // with python3.
    std::filesystem::copy_file(std::string(VAULTRY_SERVICE_DIR) + "/vaultrylogin.py",
                               bin + "/vaultrylogin.py");
    std::filesystem::create_directories(m_dir.file("docroot"));
    // Every attempt takes new ports. m_httpsPort is overwritten each time, so after the loop it
    // holds the port of the attempt that started.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        const int http = freeLoopbackPort();
        m_httpsPort = freeLoopbackPort();
        const std::string https = std::to_string(m_httpsPort);
        // One configuration per start, read best as one expression.
        // NOLINTBEGIN(performance-inefficient-string-concatenation)
        const std::string conf =
            "server.modules = (\"mod_openssl\", \"mod_redirect\", \"mod_setenv\", "
            "\"mod_userdir\", \"mod_cgi\", \"mod_accesslog\")\n"
            "accesslog.filename = \"" +
            m_dir.file("access.log") +
            "\"\n"
            "server.bind = \"127.0.0.1\"\nserver.port = " +
            std::to_string(http) + "\nserver.document-root = \"" + m_dir.file("docroot") +
            "\"\nserver.errorlog = \"" + m_dir.file("error.log") + "\"\nuserdir.basepath = \"" +
            m_dir.file("home") +
            "/\"\nuserdir.path = \"public_html\"\n"
            "cgi.assign = (\".py\" => \"/usr/bin/python3\")\n"
            "setenv.add-environment = (\"VAULTRY_USERS_FILE\" => \"" +
            usersFile + "\")\n$SERVER[\"socket\"] == \"127.0.0.1:" + https +
            "\" {\n  ssl.engine = \"enable\"\n  ssl.pemfile = \"" + certs.file(cert) +
            "\"\n  ssl.privkey = \"" + certs.file("server.key") +
            "\"\n}\n$HTTP[\"scheme\"] == \"http\" {\n  url.redirect = (\"^/tohttps(/.*)$\" => "
            "\"https://localhost:" +
            https +
            "$1\")\n}\n$HTTP[\"scheme\"] == \"https\" {\n  url.redirect = "
            "(\"^/tohttp(/.*)$\" => \"http://localhost:" +
            std::to_string(http) + "$1\")\n}\n";
        // NOLINTEND(performance-inefficient-string-concatenation)
        const std::string confFile = m_dir.file("lighttpd.conf");
        // The configuration is rewritten on each attempt so that it names that attempt's ports.
        writeFile(confFile, conf);
        const char* argv[] = {lighttpd, "-D", "-f", confFile.c_str(), nullptr};
        // -D keeps lighttpd in the foreground. Readiness is checked on the http port, not the
        // https one.
        start(argv, http, m_dir.file("lighttpd.out"));
    }
}

WireRelay::WireRelay(const std::vector<int>& ports, const std::map<int, int>& divert) {
    const std::string script = std::string(VAULTRY_SOURCE_DIR) + "/tests/tls/wire_relay.py";
    const std::string record = m_dir.file("record.bin");
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        const std::string ready = std::to_string(freeLoopbackPort());
        std::vector<std::string> args{"/usr/bin/python3", script, record, ready};
        // Each listening port becomes one argument, "PORT", or "PORT:TARGET" when divert has an
        // entry for it. For example, ports {2121, 40000} with divert {40000: 4433} give "2121" and
        // "40000:4433".
        for (int port : ports) {
            const auto to = divert.find(port);
            args.push_back(std::to_string(port) +
                           (to == divert.end() ? "" : ":" + std::to_string(to->second)));
        }
        // The pointers point into args, which lives until the end of this attempt, so they stay
        // valid through start().
        std::vector<const char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        start(argv.data(), std::stoi(ready), m_dir.file("relay.log"));
    }
}

TlsPeer::TlsPeer(const TestCerts& certs, const std::string& cert) {
    const char* openssl = "/usr/bin/openssl";
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        const std::string accept = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        const std::string certFile = certs.file(cert);
        const std::string keyFile = certs.file("server.key");
        const char* argv[] = {openssl, "s_server",       "-quiet", "-accept",       accept.c_str(),
                              "-cert", certFile.c_str(), "-key",   keyFile.c_str(), nullptr};
        start(argv, std::stoi(accept.substr(accept.find(':') + 1)), m_dir.file("s_server.log"));
    }
}

bool serverReadCommand(const std::string& log, const std::string& verb) {
    // A verb counts when it opens the log, opens any later line, or follows vsftpd's protocol-log
    // prefix for a client command. In "530 Please login with USER and PASS.", "USER" sits
    // mid-line, so a reply that only mentions it is not counted.
    return log.rfind(verb, 0) == 0 || log.find('\n' + verb) != std::string::npos ||
           log.find("FTP command: Client \"127.0.0.1\", \"" + verb) != std::string::npos;
}

std::string opensslFingerprint(const std::string& pemFile) {
    TempDir dir;
    const std::string out = dir.file("fingerprint.txt");
    const std::string command =
        "/usr/bin/openssl x509 -noout -fingerprint -sha256 -in '" + pemFile + "' > '" + out + "'";
    // Any non-zero status from the shell or openssl gives an empty result; so does output without
    // an '='.
    if (std::system(command.c_str()) != 0)
        return {};
    std::string text = readFile(out);
    const std::size_t at = text.find('=');
    if (at == std::string::npos)
        return {};
    // Only the text after the first '=' is kept, because the hex pairs and colons never contain
    // one. Trailing CR and LF are then stripped.
    text = text.substr(at + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace testing_support
