#pragma once

#include "support/owned_fd.h"

#include <string>
#include <sys/types.h>

namespace testing_support {

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int freeLoopbackPort();

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string m_path;
};

// Reads a whole file ("" when missing) and writes one (replacing it).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Reproducible random content for transfer and archive round trips.
std::string randomBytes(std::size_t n, unsigned seed);

// A server process of ours; stopped (its process group) by PID when the object goes.
class ServerProcess {
public:
    ServerProcess() = default;
    virtual ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    // The server's passive ports, pasvLow() to pasvHigh(); 0 when it chooses them freely.
    int pasvLow() const { return m_pasvLow; }
    int pasvHigh() const { return m_pasvHigh; }
    // The commands as the server itself logged them; "" when it keeps no such log.
    virtual std::string commandLog() const { return {}; }
    void stop();
    // Sends sig to the server and the session processes it forked (SIGSTOP freezes them all).
    void signalAll(int sig) const;

protected:
    // Starts argv (argv[0] a full path) and waits until 127.0.0.1:port accepts connections.
    bool start(const char* const argv[], int port, const std::string& logFile);

    // A block of 100 passive ports that no other server of any test on this machine uses
    // while this one runs.
    void choosePassiveRange();

    std::string m_error;
    int m_pasvLow = 0;
    int m_pasvHigh = 0;
    OwnedFd m_pasvLock;

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// pyftpdlib serving `root` to one user, on a free port of 127.0.0.1. A refused login is answered
// at once (no delay). Passive and active mode both work; passive ports come from pasvLow() to
// pasvHigh(). Every command and reply goes to commandLog().
class PyFtpServer : public ServerProcess {
public:
    explicit PyFtpServer(const std::string& root, const std::string& user = "vaultry",
                         const std::string& password = "secret");
    ~PyFtpServer();
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    std::string commandLog() const override;

private:
    std::string m_user;
    std::string m_password;
    TempDir m_logDir;
};

// vsftpd with a fresh configuration serving `root` (made writable for the server's user) on a
// free port of 127.0.0.1, dot files listed (force_dot_files=YES), or hidden as shipped when
// dotFiles is false. It needs the system user kUser: created (with
// kPassword) when missing and we are root. When it cannot run here at all, skipReason() says why:
//   if (!server.skipReason().empty()) GTEST_SKIP() << server.skipReason();
// otherwise running() false is a failure (error() tells). Its log of commands and replies
// (log_ftp_protocol) is commandLog().
class VsFtpServer : public ServerProcess {
public:
    static constexpr const char* kUser = "vaultryftp";
    static constexpr const char* kPassword = "Vaultry-Test-1";

    // extraConf: more lines for its configuration (the TLS tests add ssl_enable=YES and the rest).
    // user and password: another system account (the login tests need a password that the
    // login service's scramble can carry). dotFiles: LIST shows names that begin with a dot.
    explicit VsFtpServer(const std::string& root, const std::string& extraConf = {},
                         const std::string& user = kUser, const std::string& password = kPassword,
                         bool dotFiles = true);
    ~VsFtpServer();
    const std::string& skipReason() const { return m_skipReason; }
    const char* user() const { return m_user.c_str(); }
    const char* password() const { return m_password.c_str(); }
    std::string commandLog() const override;

private:
    bool ensureUser();

    std::string m_skipReason;
    std::string m_user;
    std::string m_password;
    TempDir m_confDir;
};

} // namespace testing_support
