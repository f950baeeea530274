#pragma once

#include "support/ftp_servers.h"

#include <string>

namespace testing_support {

// proftpd and pure-ftpd conflict with vsftpd as Debian packages, so scripts/install-deps.sh
// unpacks them into VAULTRY_TEST_SERVERS_DIR and the tests run them from there: foreground
// processes on a free port of 127.0.0.1, each with a configuration of its own and one virtual
// account (kUser / kPassword) whose home is `root`, made the account's own. Root is needed (both
// switch to the account's user id); without it skipReason() says so. Missing binaries are a
// failure: running() false, error() tells.

// The account's user id and group id on the machine; no system user is needed for it.
constexpr int kVirtualUid = 2001;
constexpr int kVirtualGid = 2001;

// proftpd 1.3.8 with Debian's shipped listing options (ListOptions "-l": dot files hidden), or,
// with dotFiles, ListOptions "-la" (dot files, "." and ".." listed). extraConf: more lines
// for its configuration (the TLS tests load mod_tls with them). Passive ports come from
// pasvLow() to pasvHigh(); every command is logged with its reply code (ExtendedLog).
class ProFtpServer : public ServerProcess {
public:
    static constexpr const char* kUser = "storeuser";
    static constexpr const char* kPassword = "storepass";

    ProFtpServer(const std::string& root, bool dotFiles, const std::string& extraConf = {});
    // Where the unpacked proftpd keeps its loadable modules.
    static std::string modulePath();
    ~ProFtpServer() override;
    const std::string& skipReason() const { return m_skipReason; }
    std::string commandLog() const override;

private:
    std::string m_skipReason;
    TempDir m_confDir;
};

// pure-ftpd 1.0.50 as Debian's wrapper starts it from the shipped /etc/pure-ftpd/conf (PureDB
// accounts, no anonymous, minimum user id 1000: dot files hidden), or, with dotFiles, plus -D
// (dot files, "." and ".." listed). Passive ports come from pasvLow() to pasvHigh(). pure-ftpd
// logs commands only to syslog, which test machines do not run: commandLog() is empty, and a
// relay's transcript shows the commands instead. transferLog() has a line per transfer.
class PureFtpServer : public ServerProcess {
public:
    static constexpr const char* kUser = "storeuser";
    static constexpr const char* kPassword = "storepass";

    PureFtpServer(const std::string& root, bool dotFiles);
    ~PureFtpServer() override;
    const std::string& skipReason() const { return m_skipReason; }
    std::string transferLog() const;

private:
    std::string m_skipReason;
    TempDir m_confDir;
};

} // namespace testing_support
