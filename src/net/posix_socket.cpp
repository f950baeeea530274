/*
 * Forms a thin IPv4 TCP layer over POSIX sockets and glibc's getaddrinfo_a. Each call returns 0 or
 * an error number translated from errno or a getaddrinfo code by the socket_errors helpers, and
 * Endpoint carries addresses and ports in host byte order. Sockets are created and accepted
 * non-blocking, so startConnect usually reports the connect as in progress and pendingError later
 * gives its outcome. Names resolve either at once in resolveBlocking or through AsyncLookup's
 * start and poll pair. A still-running lookup whose owner goes away waits in an orphan list until
 * the resolver finishes.
 */
#include "net/posix_socket.h"

#include "net/socket_errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vaultry::sockets {

namespace {

int lastError() {
    return winsockErrorFromErrno(errno);
}

sockaddr_in toSockaddr(const Endpoint& ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ep.addr);
    sa.sin_port = htons(ep.port);
    return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
    return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

} // namespace

bool parseDotted(const std::string& text, std::uint32_t& addr) {
    // Exactly four decimal parts of at most three digits, each 0..255.
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || i - start > 3 || value > 255) {
            return false;
        }
        // Parts fill from the high byte down, matching dotted() below.
        result = (result << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return false;
    }
    addr = result;
    return true;
}

std::string dotted(std::uint32_t addr) {
    return std::to_string((addr >> 24) & 0xff) + "." + std::to_string((addr >> 16) & 0xff) + "." +
           std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
}

int resolveBlocking(const std::string& host, std::uint32_t& addr) {
    // A dotted literal returns with no lookup at all.
    if (parseDotted(host, addr)) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        return winsockErrorFromGai(rc);
    }
    // owner frees the result list on every return below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(result, &freeaddrinfo);
    // The first IPv4 entry wins; if no entry is IPv4, 11004 is returned.
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            addr = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            return 0;
        }
    }
    return 11004;
}

int createTcp(Handle& handle) {
    // On failure the handle holds the negative result, which closeHandle and closeHard ignore.
    handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return handle < 0 ? lastError() : 0;
}

int setReuseAddress(Handle handle) {
    int on = 1;
    return ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : lastError();
}

int setKeepAlive(Handle handle) {
    constexpr int kIdleSeconds = 60;
    constexpr int kIntervalSeconds = 10;
    constexpr int kProbes = 6;
    const int on = 1;
    const int idle = kIdleSeconds;
    const int interval = kIntervalSeconds;
    const int probes = kProbes;
    // The connection is probed after 60 s idle, then every 10 s, and dropped after 6 unanswered
    // probes. The && chain stops at the first failing option, whose errno is returned.
    const bool ok =
        ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
        ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
    return ok ? 0 : lastError();
}

int bindTo(Handle handle, const Endpoint& local) {
    sockaddr_in sa = toSockaddr(local);
    return ::bind(handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : lastError();
}

int startConnect(Handle handle, const Endpoint& remote) {
    sockaddr_in sa = toSockaddr(remote);
    if (::connect(handle, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        return 0;
    }
    // A non-blocking connect normally returns EINPROGRESS; that maps to 10036 and is not a
    // failure.
    return errno == EINPROGRESS ? 10036 : lastError();
}

int pendingError(Handle handle) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears the socket's pending error, so a second call does not report it
    // again.
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return lastError();
    }
    return winsockErrorFromErrno(err);
}

int listenOn(Handle handle, int backlog) {
    return ::listen(handle, backlog) == 0 ? 0 : lastError();
}

int acceptOne(Handle listener, Handle& accepted, Endpoint& peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    accepted =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        return lastError();
    }
    peer = fromSockaddr(sa);
    return 0;
}

std::int64_t sendSome(Handle handle, const void* data, std::size_t len, int& err) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, and EINTR
        // is retried.
        n = ::send(handle, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? lastError() : 0;
    return n;
}

std::int64_t recvSome(Handle handle, void* buf, std::size_t len, int& err) {
    ssize_t n;
    do {
        // A return of 0 means the peer closed its side.
        n = ::recv(handle, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? lastError() : 0;
    return n;
}

std::int64_t peekOne(Handle handle, int& err) {
    char c;
    ssize_t n;
    do {
        // MSG_PEEK leaves the byte queued, so this tests for waiting data or a close (0) without
        // consuming anything.
        n = ::recv(handle, &c, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    err = n < 0 ? lastError() : 0;
    return n;
}

int shutdownSide(Handle handle, int how) {
    // how 0 shuts reading, 1 writing, and any other value both.
    int side = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(handle, side) == 0 ? 0 : lastError();
}

void closeHandle(Handle handle) {
    if (handle >= 0) {
        ::close(handle);
    }
}

void closeHard(Handle handle) {
    if (handle >= 0) {
        linger lg{};
        // Linger on with a zero time makes close reset the connection and discard unsent data.
        lg.l_onoff = 1;
        lg.l_linger = 0;
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(handle);
    }
}

int localEndpoint(Handle handle, Endpoint& local) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return lastError();
    }
    local = fromSockaddr(sa);
    return 0;
}

int peerEndpoint(Handle handle, Endpoint& peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return lastError();
    }
    peer = fromSockaddr(sa);
    return 0;
}

struct AsyncLookup::Request {
    // host owns the text that cb.ar_name points into, and hints is what cb.ar_request points to.
    // All three share one heap object so the pointers stay valid while the resolver uses them.
    std::string host;
    addrinfo hints{};
    gaicb cb{};
};

namespace {
// Lookups that were still running when their owner went away: the resolver keeps writing
// into them, so they are freed only once it has finished.
std::vector<std::unique_ptr<AsyncLookup::Request>>& orphans() {
    static std::vector<std::unique_ptr<AsyncLookup::Request>> list;
    return list;
}

void reapOrphans() {
    auto& list = orphans();
    for (auto it = list.begin(); it != list.end();) {
        // A lookup that is no longer running is freed along with its result.
        if (gai_error(&(*it)->cb) != EAI_INPROGRESS) {
            if ((*it)->cb.ar_result != nullptr) {
                freeaddrinfo((*it)->cb.ar_result);
            }
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}
} // namespace

AsyncLookup::AsyncLookup() = default;

AsyncLookup::~AsyncLookup() {
    if (!m_request) {
        return;
    }
    // EAI_NOTCANCELED means the resolver still writes into the request, so the request moves to
    // the orphan list. Otherwise the lookup has ended and only its result needs freeing.
    if (gai_cancel(&m_request->cb) == EAI_NOTCANCELED) {
        orphans().push_back(std::move(m_request));
        return;
    }
    if (m_request->cb.ar_result != nullptr) {
        freeaddrinfo(m_request->cb.ar_result);
    }
}

int AsyncLookup::start(const std::string& host) {
    // Finished orphans are freed here, at the start of each new lookup.
    reapOrphans();
    m_request = std::make_unique<Request>();
    m_request->host = host;
    m_request->hints.ai_family = AF_INET;
    m_request->hints.ai_socktype = SOCK_STREAM;
    m_request->cb.ar_name = m_request->host.c_str();
    m_request->cb.ar_request = &m_request->hints;
    gaicb* list[1] = {&m_request->cb};
    sigevent notify{};
    // SIGEV_NONE asks for no notice on completion; poll() finds it with gai_error.
    notify.sigev_notify = SIGEV_NONE;
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify);
    if (rc != 0) {
        m_request.reset();
        return winsockErrorFromGai(rc);
    }
    return 0;
}

// Returns false while the lookup runs. Otherwise it returns true with err set: 10022 if no lookup
// was started, the translated resolver error, 11004 when no IPv4 address came back, or 0 with addr
// filled in.
bool AsyncLookup::poll(int& err, std::uint32_t& addr) {
    if (!m_request) {
        err = 10022;
        return true;
    }
    int rc = gai_error(&m_request->cb);
    if (rc == EAI_INPROGRESS) {
        return false;
    }
    addrinfo* result = m_request->cb.ar_result;
    // The result leaves the request before the reset, and owner frees it on every return below.
    m_request->cb.ar_result = nullptr;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(result, &freeaddrinfo);
    m_request.reset();
    if (rc != 0) {
        err = winsockErrorFromGai(rc);
        return true;
    }
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            addr = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            err = 0;
            return true;
        }
    }
    err = 11004;
    return true;
}

} // namespace vaultry::sockets
