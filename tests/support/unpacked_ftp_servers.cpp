/*
 * Starts real proftpd and pure-ftpd binaries unpacked under the test servers directory, each
 * serving one virtual account whose home is the given root. Each constructor first checks for root
 * (a skip reason) and the binary (an error), chowns the home to the virtual uid and gid, writes
 * the account into files in its config folder, then makes up to three starts, each on a fresh
 * loopback port and passive range, while running() is still false. Destructors stop the server;
 * commandLog and transferLog read the logs the settings point at.
 */
#include "support/unpacked_ftp_servers.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

std::string serversDir() {
    return VAULTRY_TEST_SERVERS_DIR;
}

// Runs a shell command line; its standard output, or nothing when it failed.
std::string outputOf(const std::string& command, const std::string& input = {}) {
    // The command's stdout goes to a temporary file named by the process id and its stderr is
    // dropped; input is written to its stdin.
    const std::string tmp =
        fs::temp_directory_path() / ("vaultry-out-" + std::to_string(::getpid()));
    FILE* pipe = ::popen((command + " >'" + tmp + "' 2>/dev/null").c_str(), "w");
    if (pipe == nullptr)
        return {};
    std::fwrite(input.data(), 1, input.size(), pipe);
    const bool ok = ::pclose(pipe) == 0;
    std::string out = readFile(tmp);
    ::unlink(tmp.c_str());
    // A non-zero pclose status, from the command's exit or the pipe, returns empty even when
    // output was written.
    return ok ? out : std::string();
}

// The account's home and everything in it belong to the account, as on a hoster's server.
bool giveToAccount(const std::string& root) {
    // lchown changes symlinks themselves, not their targets; the loop goes on after a failure so
    // every entry is tried, and the result is false if any failed.
    bool ok = ::lchown(root.c_str(), kVirtualUid, kVirtualGid) == 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ok = ::lchown(entry.path().c_str(), kVirtualUid, kVirtualGid) == 0 && ok;
    return ok;
}

// Why a server cannot run here (empty: it can); a missing binary is left to fail the start.
std::string rootNeeded(const char* server) {
    if (::geteuid() != 0)
        return std::string(server) + " must be started as root";
    return {};
}

// Empty when the path is executable; PureFtpServer joins two of these, so both missing binaries
// are reported together.
std::string missingBinary(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0
               ? std::string()
               : path + " is missing: run scripts/install-deps.sh (it unpacks the FTP servers)";
}

} // namespace

std::string ProFtpServer::modulePath() {
    return serversDir() + "/usr/lib/proftpd";
}

ProFtpServer::ProFtpServer(const std::string& root, bool dotFiles, const std::string& extraConf) {
    m_skipReason = rootNeeded("proftpd");
    if (!m_skipReason.empty())
        return;
    const std::string binary = serversDir() + "/usr/sbin/proftpd";
    m_error = missingBinary(binary);
    if (!m_error.empty())
        return;
    if (!giveToAccount(root)) {
        m_error = "could not give " + root + " to the account";
        return;
    }
    // SHA-512 crypt hash of the password read from stdin; trailing line ends are stripped before
    // it enters the passwd line, and a failed command leaves the hash field empty.
    std::string hash = outputOf("openssl passwd -6 -stdin", std::string(kPassword) + "\n");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    const std::string uid = std::to_string(kVirtualUid), gid = std::to_string(kVirtualGid);
    // Fields in passwd order: name, hash, uid, gid, empty description, home, shell;
    // RequireValidShell off lets /bin/false pass.
    writeFile(m_confDir.file("passwd"), std::string(kUser) + ":" + hash + ":" + uid + ":" + gid +
                                            "::" + root + ":/bin/false\n");
    writeFile(m_confDir.file("group"), "ftpusers:x:" + gid + ":\n");
    ::chmod(m_confDir.file("passwd").c_str(), 0600);
    ::chmod(m_confDir.file("group").c_str(), 0600);

    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        const int port = freeLoopbackPort();
        choosePassiveRange();
        std::ostringstream conf;
        // Debian's proftpd.conf, as far as a session notices it, with the address, the port
        // and the account changed; the run files go to this test's folder.
        conf << "ServerName \"Debian\"\nServerType standalone\nDefaultServer on\n"
             << "DefaultAddress 127.0.0.1\nSocketBindTight on\nPort " << port << "\n"
             << "UseIPv6 off\nUseReverseDNS off\nUser nobody\nGroup nogroup\n"
             << "Umask 022 022\nAllowOverwrite on\nMaxInstances 30\n"
             << "TimeoutNoTransfer 600\nTimeoutStalled 600\nTimeoutIdle 1200\n"
             << "DisplayLogin welcome.msg\nDisplayChdir .message true\n"
             << "DenyFilter \\*.*/\n"
             << "ListOptions \"" << (dotFiles ? "-la" : "-l") << "\"\n"
             << "PidFile " << m_confDir.file("proftpd.pid") << "\n"
             << "ScoreboardFile " << m_confDir.file("proftpd.scoreboard") << "\n"
             << "SystemLog " << m_confDir.file("proftpd.log") << "\nWtmpLog off\n"
             << "AuthOrder mod_auth_file.c\nAuthUserFile " << m_confDir.file("passwd") << "\n"
             << "AuthGroupFile " << m_confDir.file("group") << "\nRequireValidShell off\n"
             << "PassivePorts " << m_pasvLow << " " << m_pasvHigh << "\n"
             << "ExtendedLog " << m_confDir.file("commands.log") << " ALL\n"
             << extraConf;
        const std::string confFile = m_confDir.file("proftpd.conf");
        writeFile(confFile, conf.str());
        // -n keeps proftpd in the foreground and -c points it at the file just written.
        const char* argv[] = {binary.c_str(), "-n", "-c", confFile.c_str(), nullptr};
        start(argv, port, m_confDir.file("proftpd.out"));
    }
}

ProFtpServer::~ProFtpServer() {
    stop();
}

std::string ProFtpServer::commandLog() const {
    return readFile(m_confDir.file("commands.log"));
}

PureFtpServer::PureFtpServer(const std::string& root, bool dotFiles) {
    m_skipReason = rootNeeded("pure-ftpd");
    if (!m_skipReason.empty())
        return;
    const std::string binary = serversDir() + "/usr/sbin/pure-ftpd";
    const std::string purePw = serversDir() + "/usr/bin/pure-pw";
    m_error = missingBinary(binary) + missingBinary(purePw);
    if (!m_error.empty())
        return;
    if (!giveToAccount(root)) {
        m_error = "could not give " + root + " to the account";
        return;
    }
    const std::string pdb = m_confDir.file("pureftpd.pdb");
    const std::string password = std::string(kPassword) + "\n";
    // The password goes twice on stdin, for the prompt and its confirmation; -m builds the PureDB
    // file at once, and since the output is ignored the file's existence below is the only success
    // check.
    outputOf("'" + purePw + "' useradd " + kUser + " -u " + std::to_string(kVirtualUid) + " -g " +
                 std::to_string(kVirtualGid) + " -d '" + root + "' -f '" +
                 m_confDir.file("pureftpd.passwd") + "' -m -F '" + pdb + "'",
             password + password);
    if (!fs::exists(pdb)) {
        m_error = "pure-pw could not make the account";
        return;
    }

    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        const int port = freeLoopbackPort();
        choosePassiveRange();
        const std::string passive = std::to_string(m_pasvLow) + ":" + std::to_string(m_pasvHigh);
        const std::string listen = "127.0.0.1," + std::to_string(port);
        const std::string auth = "puredb:" + pdb;
        const std::string log = "clf:" + m_confDir.file("transfer.log");
        const std::string pid = m_confDir.file("pure-ftpd.pid");
        // What Debian's wrapper makes of the shipped /etc/pure-ftpd/conf (PureDB, MinUID 1000,
        // NoAnonymous, AltLog), in the foreground, with the address changed and the passive
        // ports known.
        std::vector<const char*> argv = {
            binary.c_str(), "-S", listen.c_str(), "-l", auth.c_str(), "-u", "1000",
            "-E",           "-O", log.c_str(),    "-g", pid.c_str(),  "-p", passive.c_str()};
        if (dotFiles)
            argv.push_back("-D");
        // The list ends in a null pointer, as an exec argument vector does.
        argv.push_back(nullptr);
        start(argv.data(), port, m_confDir.file("pure-ftpd.out"));
    }
}

PureFtpServer::~PureFtpServer() {
    stop();
}

std::string PureFtpServer::transferLog() const {
    return readFile(m_confDir.file("transfer.log"));
}

} // namespace testing_support
