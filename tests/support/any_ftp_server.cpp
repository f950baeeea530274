/*
 * Names each FtpServerKind and builds the matching server process behind one ServerProcess
 * pointer. The constructor starts the chosen server and copies its skip reason and login into the
 * wrapper, so callers read them the same way whatever the kind.
 */
#include "support/any_ftp_server.h"

#include "support/unpacked_ftp_servers.h"

namespace testing_support {

// The "?" return is reached only for a value outside the four named kinds.
const char* ftpServerName(FtpServerKind kind) {
    switch (kind) {
    case FtpServerKind::Vsftpd:
        return "vsftpd";
    case FtpServerKind::Proftpd:
        return "proftpd";
    case FtpServerKind::PureFtpd:
        return "pure-ftpd";
    case FtpServerKind::Pyftpdlib:
        return "pyftpdlib";
    }
    return "?";
}

// Only vsftpd and proftpd receive extraConf. vsftpd and pyftpdlib give their login through the
// instance, and the other two through class constants. pyftpdlib sets no skip reason, so it stays
// empty.
AnyFtpServer::AnyFtpServer(FtpServerKind kind, const std::string& root,
                           const std::string& extraConf)
    : m_kind(kind) {
    switch (kind) {
    case FtpServerKind::Vsftpd: {
        auto server = std::make_unique<VsFtpServer>(root, extraConf);
        m_skipReason = server->skipReason();
        // The user and password must be read before the move, since server is empty afterwards.
        m_user = server->user();
        m_password = server->password();
        m_process = std::move(server);
        break;
    }
    case FtpServerKind::Proftpd: {
        auto server = std::make_unique<ProFtpServer>(root, true, extraConf);
        m_skipReason = server->skipReason();
        m_process = std::move(server);
        m_user = ProFtpServer::kUser;
        m_password = ProFtpServer::kPassword;
        break;
    }
    case FtpServerKind::PureFtpd: {
        auto server = std::make_unique<PureFtpServer>(root, true);
        m_skipReason = server->skipReason();
        m_process = std::move(server);
        m_user = PureFtpServer::kUser;
        m_password = PureFtpServer::kPassword;
        break;
    }
    case FtpServerKind::Pyftpdlib: {
        auto server = std::make_unique<PyFtpServer>(root);
        m_user = server->user();
        m_password = server->password();
        m_process = std::move(server);
        break;
    }
    }
}

AnyFtpServer::~AnyFtpServer() = default;

} // namespace testing_support
