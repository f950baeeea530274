#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// What the fake server does on one connection, after it has read the request header.
struct FakeReply {
    // Sent in this order, with a short pause between pieces (so the client sees partial reads).
    std::vector<std::string> pieces;
    // Close once everything is sent; otherwise keep the connection open without a word.
    bool close = true;
};

// A scripted HTTP server on a free port of 127.0.0.1, for the reply cases that a real server
// cannot be made to produce. Connection n gets replies[n]; the last reply repeats. It runs on
// its own thread with blocking sockets, so the client under test keeps the main thread.
class FakeHttpServer {
public:
    explicit FakeHttpServer(std::vector<FakeReply> replies);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" + path
    std::string url(const std::string& path) const;
    // Request headers in arrival order, exactly as received (up to the empty line).
    std::vector<std::string> requests() const;
    int connections() const { return m_connections; }

private:
    void run();
    void serve(int fd, const FakeReply& reply);

    std::vector<FakeReply> m_replies;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<int> m_openFds;
    std::thread m_thread;
};

// Shorthand for a reply sent in one piece.
FakeReply reply(const std::string& bytes, bool close = true);

} // namespace testing_support
