/*
 * Starts and stops FTP servers as child processes for tests, and adds small file and port helpers.
 * ServerProcess::start() forks, execs the server with its output sent to a log, and polls until
 * the port accepts connections. stop() and signalAll() end the server along with every process it
 * spawned. choosePassiveRange() reserves a block of 100 passive ports with a lock file.
 * PyFtpServer and VsFtpServer pick a free port and a passive block, build the command line or
 * configuration, retry start() up to three times while running() is false, and call stop() in
 * their destructors.
 */
#include "support/ftp_servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

// A blocking connect to 127.0.0.1. True once something listens on port; false on refusal or socket
// failure.
bool acceptsConnections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

bool runQuiet(const std::vector<std::string>& args, const std::string& input = {}) {
    std::string command;
    for (const auto& a : args) {
        // Each argument is wrapped in single quotes, so spaces reach the shell as part of one
        // word; all output goes to /dev/null.
        command += "'" + a + "' ";
    }
    command += ">/dev/null 2>&1";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
        return false;
    }
    // input is written to the command's standard input. pclose waits for the command, and the
    // result is true only for exit status 0.
    std::fwrite(input.data(), 1, input.size(), pipe);
    return ::pclose(pipe) == 0;
}

} // namespace

int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    // Binding to port 0 makes the kernel choose. The socket is closed before return, so the port
    // is only free, not reserved, when the caller binds it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaultry-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the six X characters in place. On failure m_path stays empty and the
    // destructor removes nothing.
    if (::mkdtemp(buf.data()) != nullptr) {
        m_path = buf.data();
    }
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside a destructor.
        std::filesystem::remove_all(m_path, ec);
    }
}

std::string TempDir::file(const std::string& name) const {
    return m_path + "/" + name;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string randomBytes(std::size_t n, unsigned seed) {
    // The same seed and size always give the same bytes, so a test can rebuild the expected
    // content.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ServerProcess::start(const char* const argv[], int port, const std::string& logFile) {
    pid_t pid = ::fork();
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Own process group, so that stop() also ends the per-connection children.
        ::setpgid(0, 0);
        // Opened in the child after fork, so the parent's descriptors are untouched. If the log
        // cannot be opened, output goes to the inherited stdout and stderr.
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    m_pid = pid;
    m_port = port;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        // A child that has already exited is reaped here and reported with its log, instead of
        // waiting out the 15 s.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            m_error = "server exited at start: " + readFile(logFile);
            return false;
        }
        if (acceptsConnections(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_error = "server did not start listening: " + readFile(logFile);
    // Ends a server that runs but never listened, so it does not outlive the failed start.
    stop();
    return false;
}

void ServerProcess::choosePassiveRange() {
    // Below the ephemeral ports (32768 up), so that no control port, web port or client socket
    // lands in a block: a relay that mirrors a server's ports on another loopback address then
    // never meets another relay's. A lock file per block, held while the server lives, keeps
    // the blocks of test processes running side by side apart.
    constexpr int kFirst = 10000;
    constexpr int kBlocks = 227;
    thread_local std::mt19937 random(std::random_device{}());
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 3 * kBlocks; ++attempt) {
        // Blocks start every 100 ports. The last one, block 226, spans 32600..32699, just under
        // 32768.
        const int low = kFirst + static_cast<int>(random() % kBlocks) * 100;
        const std::string name = (dir / ("vaultry-pasv-" + std::to_string(low) + ".lock")).string();
        OwnedFd lock(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        // Set before the lock attempt, so if every attempt fails, the range of the last block
        // tried stays in use.
        m_pasvLow = low;
        m_pasvHigh = low + 99;
        // LOCK_NB makes the lock fail at once on a block another process holds, and the loop draws
        // again. The winning lock is kept in m_pasvLock.
        if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            m_pasvLock = std::move(lock);
            return;
        }
    }
    // Every block taken: the last one tried, shared at a small risk.
}

void ServerProcess::signalAll(int sig) const {
    if (m_pid <= 0) {
        return;
    }
    // Session processes may have left the group (vsftpd starts a session of its own for each
    // client): every descendant is found by its parent id.
    std::vector<pid_t> family{m_pid};
    // Repeats until a full /proc scan adds nobody, so a grandchild listed before its parent is
    // still found on a later pass.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The process name in parentheses may contain spaces or ')', so the fields are read
            // after the last ')': first the state, then the parent id.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            char state = 0;
            int parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) {
                continue;
            }
            const auto pid = static_cast<pid_t>(std::stoi(name));
            if (std::find(family.begin(), family.end(), parent) != family.end() &&
                std::find(family.begin(), family.end(), pid) == family.end()) {
                family.push_back(pid);
                grew = true;
            }
        }
    }
    // Every process in the family gets sig, including those that left the process group.
    for (pid_t pid : family) {
        ::kill(pid, sig);
    }
}

void ServerProcess::stop() {
    if (m_pid <= 0) {
        return;
    }
    signalAll(SIGCONT); // a frozen server would not act on the SIGTERM
    ::kill(-m_pid, SIGTERM);
    ::kill(m_pid, SIGTERM);
    // The negative pid signals the whole process group set up by setpgid in the child; the plain
    // pid signals the server itself. After 5 s both get SIGKILL, and a blocking waitpid reaps the
    // server.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With m_pid at -1, later stop() and signalAll() calls do nothing.
    m_pid = -1;
}

PyFtpServer::PyFtpServer(const std::string& root, const std::string& user,
                         const std::string& password)
    : m_user(user), m_password(password) {
    const std::string script = std::string(VAULTRY_SOURCE_DIR) + "/tests/support/pyftpd_server.py";
    const std::string commands = m_logDir.file("commands.log");
    // Another process may take the free port before the server binds it: try again then.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        std::string port = std::to_string(freeLoopbackPort());
        choosePassiveRange();
        const std::string low = std::to_string(m_pasvLow), high = std::to_string(m_pasvHigh);
        // The script receives its arguments in this order: port, root, user, password, passive low
        // and high, command log path.
        const char* argv[] = {"/usr/bin/python3", script.c_str(),   port.c_str(), root.c_str(),
                              user.c_str(),       password.c_str(), low.c_str(),  high.c_str(),
                              commands.c_str(),   nullptr};
        // The result is not checked here; running() in the loop condition decides whether to try
        // again with a new port and block.
        start(argv, std::stoi(port), m_logDir.file("pyftpd.log"));
    }
}

std::string PyFtpServer::commandLog() const {
    return readFile(m_logDir.file("commands.log"));
}

bool VsFtpServer::ensureUser() {
    // An existing user is accepted as it is, without needing root.
    if (::getpwnam(m_user.c_str()) != nullptr) {
        return true;
    }
    if (::geteuid() != 0) {
        m_skipReason =
            std::string("vsftpd needs the system user ") + m_user + ", which only root can create";
        return false;
    }
    // Several test processes may get here at once: a failed useradd is fine if the user exists.
    runQuiet({"/usr/sbin/useradd", "-M", "-d", "/tmp", "-s", "/bin/bash", m_user});
    // Checked by lookup rather than by useradd's status, because another process may have created
    // the user first.
    if (::getpwnam(m_user.c_str()) == nullptr) {
        m_skipReason = std::string("could not create the system user ") + m_user;
        return false;
    }
    return true;
}

VsFtpServer::VsFtpServer(const std::string& root, const std::string& extraConf,
                         const std::string& user, const std::string& password, bool dotFiles)
    : m_user(user), m_password(password) {
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) {
        m_skipReason = "vsftpd is not installed";
        return;
    }
    if (::geteuid() != 0) {
        m_skipReason = "vsftpd must be started as root";
        return;
    }
    // chpasswd reads "user:password\n" from its standard input. If ensureUser failed, its own skip
    // reason is kept.
    if (!ensureUser() || !runQuiet({"/usr/sbin/chpasswd"}, m_user + ":" + m_password + "\n")) {
        if (m_skipReason.empty()) {
            m_skipReason = "could not set the password of the system user";
        }
        return;
    }
    ::chmod(root.c_str(), 0777);
    // This empty directory is the one passed as secure_chroot_dir.
    const std::string empty = m_confDir.file("empty");
    ::mkdir(empty.c_str(), 0755);
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        int port = freeLoopbackPort();
        choosePassiveRange();
        std::ostringstream conf;
        // Each attempt rewrites the same vsftpd.conf with the new port and passive range.
        // extraConf goes last, after every default line.
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
             << "listen_port=" << port << "\n"
             << "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\n"
             << "local_umask=022\nchroot_local_user=YES\nallow_writeable_chroot=YES\n"
             << "local_root=" << root << "\nsecure_chroot_dir=" << empty << "\n"
             << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
             << "force_dot_files=" << (dotFiles ? "YES" : "NO") << "\n"
             << "delay_failed_login=0\npasv_enable=YES\npasv_address=127.0.0.1\n"
             << "pasv_min_port=" << m_pasvLow << "\npasv_max_port=" << m_pasvHigh << "\n"
             << "port_enable=YES\nconnect_from_port_20=NO\npam_service_name=vsftpd\n"
             << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
             << "vsftpd_log_file=" << m_confDir.file("commands.log") << "\n"
             << "ftpd_banner=vsftpd ready\n"
             << extraConf;
        const std::string confFile = m_confDir.file("vsftpd.conf");
        writeFile(confFile, conf.str());
        const char* argv[] = {"/usr/sbin/vsftpd", confFile.c_str(), nullptr};
        // vsftpd.log gets the process's output; vsftpd's protocol log goes to commands.log, which
        // commandLog() reads.
        start(argv, port, m_confDir.file("vsftpd.log"));
    }
}

VsFtpServer::~VsFtpServer() {
    // Stops the server and its session processes while its configuration and log directory still
    // exist.
    stop();
}

std::string VsFtpServer::commandLog() const {
    return readFile(m_confDir.file("commands.log"));
}

PyFtpServer::~PyFtpServer() {
    // Stops the server while its log directory still exists.
    stop();
}

} // namespace testing_support
