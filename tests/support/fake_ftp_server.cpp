/*
 * Runs a scripted FTP server on a loopback port. The constructor listens, then a thread waits up
 * to 20 seconds for one client, accepts it and runs the test's Script on a FakeFtpSession. The
 * session reads commands line by line, sends replies and opens passive or active data connections.
 * It logs every command and keeps the first failure. Session and server share the stop flag,
 * mutex, command list and failure through pointers set before the thread starts. The destructor
 * raises the stop flag, which ends the session's waits and pauses, then joins the thread and
 * closes every socket.
 */
#include "support/fake_ftp_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

// A command or a data connection is waited for up to 8 seconds.
constexpr int kWaitMs = 8000;

// The address is left with port 0, so the system picks a free port, and getsockname reads it back
// into port. On failure the socket is closed and -1 returned, with port untouched.
int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

// The fd is set to -1 after closing, so calling this again, as the destructor does, has no effect.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// send may take only part of the bytes, so it is looped until all are gone. MSG_NOSIGNAL makes a
// closed peer return an error instead of raising SIGPIPE.
bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Only the first failure is kept, since later ones usually follow from it.
void FakeFtpSession::fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (m_failure->empty()) {
        *m_failure = what;
    }
}

// The wait polls in 50 ms steps, so a raised stop flag is seen quickly. It returns false on stop,
// on an fd of -1 or once the limit has passed, which is checked only after a poll.
bool FakeFtpSession::waitReadable(int fd, int limitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!*m_stop && fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
    }
    return false;
}

void FakeFtpSession::send(const std::string& bytes) {
    if (!sendAll(m_control, bytes)) {
        fail("control send failed");
    }
}

void FakeFtpSession::reply(const std::string& line) {
    send(line + "\r\n");
}

// Received bytes pile up in m_pending until an LF appears. The line before it, less one trailing
// CR, is logged under the mutex and returned, and later lines wait for the next call. A timeout, a
// close or a receive error returns "", the same as an empty line.
std::string FakeFtpSession::command() {
    for (;;) {
        std::size_t lf = m_pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = m_pending.substr(0, lf);
            m_pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::lock_guard<std::mutex> lock(*m_mutex);
            m_commands->push_back(line);
            return line;
        }
        if (!waitReadable(m_control, kWaitMs)) {
            return {};
        }
        char buf[4096];
        ssize_t n = ::recv(m_control, buf, sizeof buf, 0);
        if (n <= 0) {
            return {};
        }
        m_pending.append(buf, static_cast<std::size_t>(n));
    }
}

std::string FakeFtpSession::expect(const std::string& prefix) {
    std::string line = command();
    // The prefix is compared case-sensitively. A mismatch is recorded, but the line is still
    // returned so the script can go on.
    if (line.compare(0, prefix.size(), prefix) != 0) {
        fail("expected \"" + prefix + "\", got \"" + line + "\"");
    }
    return line;
}

// Data the client still sends is read and discarded. The result is true once recv reports a close
// or an error, and false on stop or when the limit passes.
bool FakeFtpSession::waitClientClose(int limitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until) {
        if (!waitReadable(m_control, 100)) {
            if (*m_stop) {
                return false;
            }
            continue;
        }
        char buf[512];
        ssize_t n = ::recv(m_control, buf, sizeof buf, 0);
        if (n <= 0) {
            return true;
        }
    }
    return false;
}

void FakeFtpSession::closeControl() {
    closeFd(m_control);
}

// Any earlier passive listener is replaced by a new one, and its port is split into two bytes. For
// example, 50000 becomes 195,80, since 195*256 + 80 = 50000. before and after let the script shape
// the text around the address.
std::string FakeFtpSession::passiveReply(const std::string& before, const std::string& after) {
    closeFd(m_pasvListen);
    int port = 0;
    m_pasvListen = listenLoopback(port);
    return "227 " + before + "127,0,0,1," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + after;
}

void FakeFtpSession::acceptData() {
    if (!waitReadable(m_pasvListen, kWaitMs)) {
        fail("no data connection arrived");
        return;
    }
    // A single connection is accepted and the listener closed, so each 227 reply serves one data
    // connection.
    m_data = ::accept4(m_pasvListen, nullptr, nullptr, SOCK_CLOEXEC);
    closeFd(m_pasvListen);
}

// The six numbers after the first blank give the address and the port, with port p1*256+p2, so 4,1
// is port 1025. A non-empty fromAddr binds the local end first, which sets the address the client
// sees the connection come from. A failed bind is recorded, but the connect is still tried.
void FakeFtpSession::connectData(const std::string& portCommand, const std::string& fromAddr) {
    unsigned h[4], p[2];
    std::size_t space = portCommand.find(' ');
    if (space == std::string::npos ||
        std::sscanf(portCommand.c_str() + space + 1, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2],
                    &h[3], &p[0], &p[1]) != 6) {
        fail("bad PORT command: " + portCommand);
        return;
    }
    closeFd(m_data);
    m_data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fromAddr.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, fromAddr.c_str(), &from.sin_addr);
        if (::bind(m_data, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            fail("cannot bind the data connection to " + fromAddr);
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3]);
    sa.sin_port = htons(static_cast<std::uint16_t>(p[0] * 256 + p[1]));
    if (::connect(m_data, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fail("active data connection failed");
    }
}

void FakeFtpSession::sendData(const std::string& bytes) {
    if (!sendAll(m_data, bytes)) {
        fail("data send failed");
    }
}

// Each wait starts again after every piece of data, so limitMs bounds the silence, not the whole
// transfer. The loop also ends when the peer closes.
std::string FakeFtpSession::receiveData(int limitMs) {
    std::string out;
    while (waitReadable(m_data, limitMs)) {
        char buf[65536];
        ssize_t n = ::recv(m_data, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Incoming data is thrown away until the peer closes, which gives true. False means the limit
// passed with nothing more arriving.
bool FakeFtpSession::waitDataClose(int limitMs) {
    while (waitReadable(m_data, limitMs)) {
        char buf[65536];
        if (::recv(m_data, buf, sizeof buf, 0) <= 0) {
            return true;
        }
    }
    return false;
}

void FakeFtpSession::closeData() {
    closeFd(m_data);
}

void FakeFtpSession::resetData() {
    if (m_data >= 0) {
        // SO_LINGER on with a zero timeout makes the close send a reset rather than an orderly
        // shutdown.
        linger lg{1, 0};
        ::setsockopt(m_data, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    closeFd(m_data);
}

// The pause sleeps in 10 ms steps and ends early once stop is raised.
void FakeFtpSession::pause(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!*m_stop && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FakeFtpServer::FakeFtpServer(Script script) : m_script(std::move(script)) {
    m_listen = listenLoopback(m_port);
    // The shared pointers are set before the thread starts, so the script sees them from its first
    // step.
    m_session.m_stop = &m_stop;
    m_session.m_mutex = &m_mutex;
    m_session.m_commands = &m_commands;
    m_session.m_failure = &m_failure;
    m_thread = std::thread([this] {
        if (m_session.waitReadable(m_listen, 20000)) {
            m_session.m_control = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            m_script(m_session);
        }
        // m_finished is set whether or not a client arrived and the script ran.
        m_finished = true;
    });
}

FakeFtpServer::~FakeFtpServer() {
    // Stop is raised before the join, so waits inside the script return soon instead of running to
    // their full limits.
    m_stop = true;
    m_thread.join();
    closeFd(m_session.m_control);
    closeFd(m_session.m_data);
    closeFd(m_session.m_pasvListen);
    closeFd(m_listen);
}

std::vector<std::string> FakeFtpServer::commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is copied under the lock, because the script thread may still be appending to it.
    return m_commands;
}

std::string FakeFtpServer::failure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

} // namespace testing_support
