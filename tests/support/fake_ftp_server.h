#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One scripted FTP session, seen from the server. Every wait gives up after a few seconds, so
// a script never hangs a test; a broken expectation is recorded as the server's failure().
class FakeFtpSession {
public:
    // Control connection.
    void send(const std::string& bytes); // as they stand
    void reply(const std::string& line); // line + CR LF
    // The next command line (without its line end); "" when the client closed or went silent.
    std::string command();
    // command(), recording a failure unless it starts with prefix.
    std::string expect(const std::string& prefix);
    // Waits until the client closes the control connection; false after limitMs.
    bool waitClientClose(int limitMs = 5000);
    void closeControl();

    // Data connection, passive: listen on 127.0.0.1 and return "227 " + text with the address.
    std::string passiveReply(const std::string& before = "Entering Passive Mode (",
                             const std::string& after = ").");
    void acceptData();
    // Data connection, active: connect to the address of a "PORT h1,h2,h3,h4,p1,p2" command,
    // from the local address fromAddr when one is given (any 127.x.y.z works on loopback).
    void connectData(const std::string& portCommand, const std::string& fromAddr = {});
    void sendData(const std::string& bytes);
    // Everything the client sends until it closes (or limitMs of silence).
    std::string receiveData(int limitMs = 5000);
    bool waitDataClose(int limitMs = 5000);
    void closeData();
    void resetData(); // a hard close: the client sees a reset
    void pause(int ms);

private:
    friend class FakeFtpServer;
    void fail(const std::string& what);
    bool waitReadable(int fd, int limitMs);

    int m_control = -1;
    int m_pasvListen = -1;
    int m_data = -1;
    std::string m_pending; // control bytes read past the last command
    std::atomic<bool>* m_stop = nullptr;
    std::mutex* m_mutex = nullptr;
    std::vector<std::string>* m_commands = nullptr;
    std::string* m_failure = nullptr;
};

// A server on a free port of 127.0.0.1 that runs `script` on the first connection, on its own
// thread with blocking sockets, so that the client under test keeps the main thread.
class FakeFtpServer {
public:
    using Script = std::function<void(FakeFtpSession&)>;
    explicit FakeFtpServer(Script script);
    ~FakeFtpServer();
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    int port() const { return m_port; }
    std::vector<std::string> commands() const;
    std::string failure() const;
    bool finished() const { return m_finished; }

private:
    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::string m_failure;
    FakeFtpSession m_session;
    std::thread m_thread;
};

} // namespace testing_support
