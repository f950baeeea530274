/*
 * Serves canned HTTP replies from a loopback socket on a background thread. The constructor binds
 * an ephemeral port and starts run(), which accepts one connection at a time and hands it to
 * serve() with a reply picked by connection order. serve() reads until the header's blank line,
 * records what it read under m_mutex, then writes the reply pieces. Connections are handled one
 * after another, so a second client waits in the listen backlog until the first is served. The
 * destructor sets m_stop, joins the thread, then closes the connections it kept open and the
 * listener.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

namespace {

bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // True only when data or a pending connection arrives within ms. A timeout or poll error gives
    // false, so callers loop and check m_stop again.
    return ::poll(&p, 1, ms) > 0;
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test
        // process. An error or a zero return ends the send, and the rest of the bytes are dropped.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

FakeReply reply(const std::string& bytes, bool close) {
    return FakeReply{{bytes}, close};
}

FakeHttpServer::FakeHttpServer(std::vector<FakeReply> replies) : m_replies(std::move(replies)) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back the one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (m_listenFd < 0 ||
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

FakeHttpServer::~FakeHttpServer() {
    m_stop = true;
    // The thread is joined before the fds are closed, because serve() appends to m_openFds on the
    // server thread.
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_openFds)
        ::close(fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

std::string FakeHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<std::string> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeHttpServer::run() {
    while (!m_stop) {
        if (!waitReadable(m_listenFd, 50))
            continue;
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Clamp example: with two replies, the third connection (index 2) gets replies[1], and so
        // does every later one.
        const int index = m_connections++;
        const FakeReply& script =
            m_replies[std::min<std::size_t>(static_cast<std::size_t>(index), m_replies.size() - 1)];
        serve(fd, script);
    }
}

void FakeHttpServer::serve(int fd, const FakeReply& script) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos && !m_stop &&
           std::chrono::steady_clock::now() < deadline) {
        // The 50 ms poll keeps both the 5 s deadline and m_stop checked while a client stays
        // silent.
        if (!waitReadable(fd, 50))
            continue;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded even when the header never completed, so a test still sees what a timed-out or
        // closing client sent.
        m_requests.push_back(request);
    }
    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sendAll(fd, script.pieces[i]);
    }
    if (script.close) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    } else {
        m_openFds.push_back(fd); // closed when the server goes
    }
}

} // namespace testing_support
