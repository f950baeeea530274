#pragma once

#include "support/ftp_servers.h"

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
// port() and over https on httpsPort() with the test CA's server certificate. The users file is
// tab-separated, as the script reads it. Redirects: /tohttps/X on http goes to
// https://localhost:HTTPS/X, /tohttp/X on https to http://localhost:HTTP/X.
class LighttpdServer : public ServerProcess {
public:
    LighttpdServer(const TestCerts& certs, const std::string& usersFile);
    int httpsPort() const { return m_httpsPort; }
    std::string skipReason() const { return m_skipReason; }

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
// 127.0.0.1 at the same port, recording every byte in record().
class WireRelay : public ServerProcess {
public:
    explicit WireRelay(const std::vector<int>& ports);
    std::string record() const { return readFile(m_dir.file("record.bin")); }

private:
    TempDir m_dir;
};

} // namespace testing_support
