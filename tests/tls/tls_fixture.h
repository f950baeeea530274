#pragma once

#include "support/ftp_servers.h"

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// A private test CA and server certificates, made by the openssl command line for this test
// (see make_test_certs.sh for what each file is).
class TestCerts {
public:
    TestCerts();
    bool ok() const { return m_ok; }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string ca() const { return file("ca.pem"); }

private:
    TempDir m_dir;
    bool m_ok = false;
};

// The configuration lines that make vsftpd require TLS for logins and data, with `cert` (a file
// of TestCerts) and the test key. vsftpd keeps its default require_ssl_reuse=YES.
std::string vsftpdTlsConf(const TestCerts& certs, const std::string& cert = "server.pem");
// proftpd's lines for the same: mod_tls loaded from the unpacked tree, TLS required for logins
// and data, data connections resuming the control connection's session (its default).
std::string proftpdTlsConf(const TestCerts& certs);

// lighttpd serving the CGI login script service/vaultrylogin.py at
// /~ziziruzezud_uvive/py-bin/vaultrylogin.py from a per-user folder (mod_userdir), over http on
// port() and over https on httpsPort() with `cert` of TestCerts (the test CA's server
// certificate by default). The users file is tab-separated, as the script reads it. Redirects:
// /tohttps/X on http goes to https://localhost:HTTPS/X, /tohttp/X on https to
// http://localhost:HTTP/X. Every request it answered is a line of accessLog().
class LighttpdServer : public ServerProcess {
public:
    LighttpdServer(const TestCerts& certs, const std::string& usersFile,
                   const std::string& cert = "server.pem");
    int httpsPort() const { return m_httpsPort; }
    std::string skipReason() const { return m_skipReason; }
    std::string accessLog() const { return readFile(m_dir.file("access.log")); }

private:
    TempDir m_dir;
    int m_httpsPort = 0;
    std::string m_skipReason;
};

// One line of the login script's users file for `user` with `password`.
std::string usersFileLine(const std::string& user, const std::string& password,
                          const std::string& ftpUser, const std::string& ftpPassword,
                          int slots = 5);

// wire_relay.py: listens on 127.0.0.2 at each of `ports` and passes every connection on to
// 127.0.0.1 at the same port, or at the port `divert` gives for it, recording every byte in
// record().
class WireRelay : public ServerProcess {
public:
    explicit WireRelay(const std::vector<int>& ports, const std::map<int, int>& divert = {});
    std::string record() const { return readFile(m_dir.file("record.bin")); }

private:
    TempDir m_dir;
};

// `openssl s_server` on 127.0.0.1, answering TLS handshakes with `cert` of TestCerts (and its
// key): a TLS peer that is not the FTP server, for a data connection diverted to it.
class TlsPeer : public ServerProcess {
public:
    TlsPeer(const TestCerts& certs, const std::string& cert);

private:
    TempDir m_dir;
};

// Whether a server's command log (vsftpd's protocol log, or one command a line) holds the
// command `verb` as read from the client, not merely the word in a reply.
bool serverReadCommand(const std::string& log, const std::string& verb);

// The SHA-256 fingerprint of a PEM certificate as `openssl x509 -fingerprint -sha256` prints
// it after "=": 32 upper-case hex pairs joined by ':'; empty when openssl fails.
std::string opensslFingerprint(const std::string& pemFile);

} // namespace testing_support
