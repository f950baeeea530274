#pragma once

#include <cstddef>
#include <string>

namespace vaultry {

// One line of an FTP reply, as the line engine cut it.
struct FtpReplyLine {
    std::string text;     // without its line end
    int code = 0;         // read after leading blanks: optional sign, then digits; 0 when none
    bool hasCode = false; // digits were found
    bool isFinal = false; // the line that ends a reply (or a banner)
    // On the final line of a reply of several lines: the first text its lines held, without
    // their codes. Servers put what happened first and may end with statistics
    // ("451-Transfer aborted" / "451 0.52 seconds (measured here), 236 Mbytes per second").
    std::string firstText;

    // What the reply says, for a message: a reply of one line as it stands; one of several
    // lines as its code and firstText, never its last line alone.
    std::string message() const;
};

// Cuts the bytes of a control connection into reply lines. Knows nothing of requests: it only
// tells which line ends a reply. Received bytes go straight into its fixed buffer.
//
// A reply is one line "NNN text", or several lines opened by "NNN-text" and closed by a line
// starting with the same code and a space; lines in between (whatever they start with) are
// intermediate. A line not starting with a digit outside a multi-line reply is intermediate too.
class FtpReplyReader {
public:
    static constexpr std::size_t kBufferSize = 4096;
    // At most this much text waits in the buffer; a longer line is cut there, and the rest of
    // it, up to its line end, is dropped, so the next line read is the server's next line.
    static constexpr std::size_t kMaxLine = kBufferSize - 1;

    explicit FtpReplyReader(bool acceptLF = true) : m_acceptLF(acceptLF) {}

    // True: a line ends at LF alone; false: only at CR LF.
    void setAcceptLF(bool acceptLF) { m_acceptLF = acceptLF; }
    // Forget everything: a new connection starts.
    void reset();

    // Where the next received bytes go, and how many fit.
    char* writePtr() { return m_buf + m_len; }
    std::size_t freeSpace() const { return kMaxLine - m_len; }
    void commit(std::size_t n);
    // Copies as much as fits; returns how many bytes were taken.
    std::size_t feed(const char* data, std::size_t len);

    // Takes the next complete line, if any.
    bool nextLine(FtpReplyLine& line);

    // Reply code as read from a line: leading spaces, tabs, CR and LF skipped, an optional sign,
    // then decimal digits (a number beyond the int range stays at its end).
    static int parseCode(const std::string& text, bool& hasCode);

private:
    void classify(FtpReplyLine& line);

    char m_buf[kBufferSize];
    std::size_t m_len = 0;
    bool m_acceptLF;
    bool m_skipping = false; // dropping the rest of a cut line
    std::string m_openCode;  // code of the multi-line reply under way, empty when none
    std::string m_firstText; // its first text so far
};

} // namespace vaultry
