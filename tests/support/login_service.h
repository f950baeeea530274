#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace testing_support {

struct LoginAccount {
    std::string User;        // as the login sends it (trimmed)
    std::string Password;    // plain; the users file gets its digest
    std::string FtpUser;     // letters of the scramble alphabet only
    std::string FtpPassword; // likewise
    int Slots = 5;
};

// Runs the reference login service (service/login_service.py) on a free port of 127.0.0.1,
// with a users file in a temporary folder, for the lifetime of the object. The constructor
// returns once the service accepts connections (or has failed: see running() and error()).
class LoginService {
public:
    explicit LoginService(const std::vector<LoginAccount>& accounts);
    ~LoginService();
    LoginService(const LoginService&) = delete;
    LoginService& operator=(const LoginService&) = delete;

    bool running() const { return m_port > 0; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // "127.0.0.1:PORT", the form VAULTRY_LOGIN_HOST takes.
    std::string hostPort() const;
    // Points the login dialog at this service (VAULTRY_LOGIN_HOST) until the object goes.
    void exportLoginHost();
    // Rewrites the users file; the service reads it again for every request.
    void setAccounts(const std::vector<LoginAccount>& accounts);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    std::string m_error;
    bool m_exported = false;
    bool m_hadPreviousHost = false;
    QByteArray m_previousHost;
};

} // namespace testing_support
