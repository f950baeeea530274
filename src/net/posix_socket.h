#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The only place that calls the operating system's socket functions. Every function answers
// 0 or a Windows Sockets error number, so a Winsock backend can replace this file alone.
namespace vaultry::sockets {

using Handle = int;
constexpr Handle kNoHandle = -1;

// IPv4 address in host byte order.
struct Endpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
};

bool parseDotted(const std::string& text, std::uint32_t& addr);
std::string dotted(std::uint32_t addr);
// Blocking lookup of one IPv4 address (dotted text answers at once).
int resolveBlocking(const std::string& host, std::uint32_t& addr);

int createTcp(Handle& handle); // non-blocking
int setReuseAddress(Handle handle);
// TCP keepalive: the first probe after 60 s of silence, then one every 10 s, 6 unanswered
// probes end the connection. Keeps a NAT box from forgetting an idle connection.
int setKeepAlive(Handle handle);
int bindTo(Handle handle, const Endpoint& local);
// 0: connected at once; 10036: in progress (wait for writability); otherwise the error.
int startConnect(Handle handle, const Endpoint& remote);
int pendingError(Handle handle);
int listenOn(Handle handle, int backlog);
int acceptOne(Handle listener, Handle& accepted, Endpoint& peer); // accepted is non-blocking
// Sent / received count, or -1 with err set (10035 when it would block). recv 0 is the end.
std::int64_t sendSome(Handle handle, const void* data, std::size_t len, int& err);
std::int64_t recvSome(Handle handle, void* buf, std::size_t len, int& err);
std::int64_t peekOne(Handle handle, int& err);
int shutdownSide(Handle handle, int how); // 0 receive, 1 send, 2 both
void closeHandle(Handle handle);
void closeHard(Handle handle); // no linger: pending output dropped, the peer sees a reset
int localEndpoint(Handle handle, Endpoint& local);
int peerEndpoint(Handle handle, Endpoint& peer);

// A host-name lookup that runs without blocking the caller; poll() until it is done.
class AsyncLookup {
public:
    AsyncLookup();
    ~AsyncLookup(); // cancels; a lookup the system cannot cancel is reclaimed later
    AsyncLookup(const AsyncLookup&) = delete;
    AsyncLookup& operator=(const AsyncLookup&) = delete;

    int start(const std::string& host); // 0 or an error number
    // False while running; true when done, with err (0 or a lookup error) and addr set.
    bool poll(int& err, std::uint32_t& addr);

    struct Request;

private:
    std::unique_ptr<Request> m_request;
};

} // namespace vaultry::sockets
