/*
 * Splits the two byte streams of one FTP control connection into lines and follows the session
 * through them. feed() assembles lines per direction, stamps each with its stream offset and
 * passes it to onLine(). onLine() tracks REST offsets, the passive ports from 227 and 229 replies,
 * and the transfer command that claims each port. Once the server answers AUTH with 234, feed()
 * keeps counting bytes but reads no more lines.
 */
#include "support/ftp_control_watch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace testing_support {

namespace {

// Longer "lines" are not FTP: whatever they are, they are not kept.
constexpr std::size_t kMaxLine = 16UL * 1024;

// Only a final reply counts: three digits and a space. The "227-" continuation lines of a
// multi-line reply are skipped.
bool isFinalReply(const std::string& line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ';
}

} // namespace

void FtpControlWatch::feed(bool fromClient, const char* data, std::size_t n) {
    const int way = fromClient ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Counted before the TLS check, so offsets stay true stream positions after TLS starts.
        ++m_offset[way];
        if (m_tls)
            continue;
        const char c = data[i];
        if (c != '\n') {
            // Characters past kMaxLine are dropped, but the line still ends at its next '\n'.
            if (m_partial[way].size() < kMaxLine)
                m_partial[way].push_back(c);
            continue;
        }
        std::string text = std::move(m_partial[way]);
        // A moved-from string has no guaranteed contents, so it is cleared before the next line is
        // built in it.
        m_partial[way].clear();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        // Example: the client feeding "USER a\r\n" yields the text "USER a" with end 8, the offset
        // just past its '\n'.
        m_lines.push_back({fromClient, text, m_offset[way]});
        onLine(fromClient, text);
    }
}

std::vector<FtpControlWatch::Line> FtpControlWatch::takeLines() {
    std::vector<Line> lines;
    lines.swap(m_lines);
    return lines;
}

void FtpControlWatch::onLine(bool fromClient, const std::string& text) {
    if (fromClient) {
        const std::string verb = verbOf(text);
        // Every client command resets this flag, so a reply can switch to TLS only while AUTH is
        // the latest command.
        m_authAsked = verb == "AUTH";
        if (verb == "REST") {
            // Skips "REST " (five characters, clamped for shorter lines). "REST 1000" gives 1000;
            // text without digits gives 0.
            m_rest =
                std::strtoll(text.c_str() + std::min<std::size_t>(text.size(), 5), nullptr, 10);
            return;
        }
        if (isTransfer(verb)) {
            // The transfer uses the latest passive port that has no transfer yet.
            auto open = std::find_if(m_passives.rbegin(), m_passives.rend(),
                                     [](const Passive& p) { return p.command.empty(); });
            if (open != m_passives.rend()) {
                open->command = text;
                open->rest = m_rest;
            }
            // A REST holds until the transfer it is for, whatever comes between.
            m_rest = -1;
        }
        return;
    }
    if (!isFinalReply(text))
        return;
    if (m_authAsked) {
        // The client's next bytes are its TLS hello; the server's are its answer.
        m_authAsked = false;
        // Any other final reply ends the wait for AUTH and leaves the stream plain.
        m_tls = text.compare(0, 3, "234") == 0;
        return;
    }
    if (const int port = passivePort(text); port > 0)
        m_passives.push_back({port, {}, -1, false});
}

std::string FtpControlWatch::verbOf(const std::string& command) {
    // When the command has no space, find returns npos and substr takes the whole command.
    std::string verb = command.substr(0, command.find(' '));
    for (char& c : verb)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
}

int FtpControlWatch::passivePort(const std::string& reply) {
    if (reply.compare(0, 4, "227 ") == 0) {
        const std::size_t open = reply.find('(');
        if (open == std::string::npos)
            return 0;
        int numbers[6] = {};
        const char* p = reply.c_str() + open + 1;
        for (int& number : numbers) {
            char* end = nullptr;
            number = static_cast<int>(std::strtol(p, &end, 10));
            if (end == p)
                return 0;
            // strtol skips leading spaces, and the separator is either a comma or nothing.
            p = *end == ',' ? end + 1 : end;
        }
        // Example: "(127,0,0,1,39,16)" gives 39 * 256 + 16 = 10000. The modulo keeps a large first
        // byte within 0..65535.
        return (numbers[4] * 256 + numbers[5]) % 65536;
    }
    if (reply.compare(0, 4, "229 ") == 0) {
        const std::size_t bars = reply.find("(|||");
        // "229 Entering Extended Passive Mode (|||10000|)" gives 10000, because atoi stops at the
        // closing '|'.
        return bars == std::string::npos ? 0 : std::atoi(reply.c_str() + bars + 4);
    }
    return 0;
}

bool FtpControlWatch::isTransfer(const std::string& verb) {
    static const char* const kTransfers[] = {"RETR", "STOR", "APPE", "STOU",
                                             "LIST", "NLST", "MLSD"};
    return std::any_of(std::begin(kTransfers), std::end(kTransfers),
                       [&](const char* t) { return verb == t; });
}

} // namespace testing_support
