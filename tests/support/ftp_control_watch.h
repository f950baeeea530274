#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Reads one FTP control connection as it passes through a relay, both ways: the client's
// commands, the server's replies, the passive ports the server opened and the transfer command
// that used each. After a successful AUTH the rest is TLS and nothing more is read.
class FtpControlWatch {
public:
    struct Line {
        bool fromClient = false;
        std::string text; // without its line end
        // Offset in its direction's stream just past the line end: the command has passed
        // once that many bytes have.
        std::uint64_t end = 0;
    };

    // One passive port the server announced (227 or 229), and the transfer that followed.
    struct Passive {
        int port = 0;
        std::string command;    // "STOR name", "" until the client names the transfer
        std::int64_t rest = -1; // the offset of a REST just before that command
        bool claimed = false;   // a data connection has been matched to it
    };

    // Bytes the client sent (fromClient) or the server sent, in stream order. Complete lines
    // are kept until takeLines().
    void feed(bool fromClient, const char* data, std::size_t n);
    std::vector<Line> takeLines();

    bool tls() const { return m_tls; }
    std::vector<Passive>& passives() { return m_passives; }
    const std::vector<Passive>& passives() const { return m_passives; }

    // The command's verb in capitals ("STOR" for "stor x").
    static std::string verbOf(const std::string& command);
    // The port named by a final 227 or 229 reply line; 0 for any other line.
    static int passivePort(const std::string& reply);
    // Transfer commands: the ones that use a data connection.
    static bool isTransfer(const std::string& verb);

private:
    void onLine(bool fromClient, const std::string& text);

    std::string m_partial[2];    // an unfinished line per direction (0: client, 1: server)
    std::uint64_t m_offset[2]{}; // bytes fed per direction
    std::vector<Line> m_lines;
    std::vector<Passive> m_passives;
    std::int64_t m_rest = -1;
    bool m_authAsked = false;
    bool m_tls = false;
};

} // namespace testing_support
