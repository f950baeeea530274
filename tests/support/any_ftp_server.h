#pragma once

#include "support/ftp_servers.h"

#include <memory>
#include <string>

namespace testing_support {

enum class FtpServerKind { Vsftpd, Proftpd, PureFtpd, Pyftpdlib };

const char* ftpServerName(FtpServerKind kind);

// Any of the four FTP servers, started alike on a free port of 127.0.0.1 with a known range
// of passive ports (so a FaultRelay can stand in front of it) and dot files listed (so the
// limit file shows). A table of rows can thus name the server and treat them all the same.
class AnyFtpServer {
public:
    // extraConf: more configuration lines for vsftpd or proftpd (TLS, from tests/tls); the
    // others take none.
    AnyFtpServer(FtpServerKind kind, const std::string& root, const std::string& extraConf = {});
    ~AnyFtpServer();
    AnyFtpServer(const AnyFtpServer&) = delete;
    AnyFtpServer& operator=(const AnyFtpServer&) = delete;

    FtpServerKind kind() const { return m_kind; }
    const char* name() const { return ftpServerName(m_kind); }
    // Why it cannot run here ("" when it can); when it can, running() false is a failure.
    const std::string& skipReason() const { return m_skipReason; }
    bool running() const { return m_process->running(); }
    const std::string& error() const { return m_process->error(); }
    int port() const { return m_process->port(); }
    int pasvLow() const { return m_process->pasvLow(); }
    int pasvHigh() const { return m_process->pasvHigh(); }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    // The commands as the server logged them: "" for pure-ftpd (see PureFtpServer).
    std::string commandLog() const { return m_process->commandLog(); }
    ServerProcess& process() { return *m_process; }

private:
    FtpServerKind m_kind;
    std::unique_ptr<ServerProcess> m_process;
    std::string m_skipReason;
    std::string m_user;
    std::string m_password;
};

} // namespace testing_support
