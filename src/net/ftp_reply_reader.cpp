/*
 * Turns the control connection's bytes into reply lines. Received bytes are committed into the
 * fixed buffer, and nextLine cuts one line at its end, strips trailing CR and LF, and hands the
 * line to classify. classify reads the code and tracks whether a multi-line reply is open, so that
 * only its closing line is marked final. Between calls the reader keeps the buffered bytes, the
 * flag for skipping a cut line, and the open code with its first text; reset clears all four for a
 * new connection.
 */
#include "net/ftp_reply_reader.h"

#include "base/text.h"

#include <cstring>

namespace vaultry {

void FtpReplyReader::reset() {
    m_len = 0;
    m_skipping = false;
    m_openCode.clear();
    m_firstText.clear();
}

void FtpReplyReader::commit(std::size_t n) {
    // n is clamped to freeSpace, so m_len never passes kMaxLine even if a caller commits more than
    // writePtr offered.
    m_len += n < freeSpace() ? n : freeSpace();
}

std::size_t FtpReplyReader::feed(const char* data, std::size_t len) {
    std::size_t n = len < freeSpace() ? len : freeSpace();
    std::memcpy(writePtr(), data, n);
    commit(n);
    return n;
}

int FtpReplyReader::parseCode(const std::string& text, bool& hasCode) {
    return leadingInteger(text, " \t\r\n", &hasCode);
}

namespace {

std::size_t leadingDigits(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    return digits;
}

// A line of a reply of several lines, without the "NNN-" or "NNN " it may start with.
std::string textAfterCode(const std::string& line, const std::string& code) {
    // Only "451-..." or "451 ..." under code "451" counts as numbered and loses its first four
    // characters; any other line goes to trimText whole.
    const bool numbered = line.compare(0, code.size(), code) == 0 && line.size() > code.size() &&
                          (line[code.size()] == '-' || line[code.size()] == ' ');
    return trimText(numbered ? std::string_view(line).substr(code.size() + 1) : line);
}

} // namespace

std::string FtpReplyLine::message() const {
    if (firstText.empty()) {
        return text;
    }
    // Example: text "451 0.52 seconds" with firstText "Transfer aborted" gives "451 Transfer
    // aborted".
    return text.substr(0, leadingDigits(text)) + " " + firstText;
}

void FtpReplyReader::classify(FtpReplyLine& line) {
    line.code = parseCode(line.text, line.hasCode);
    line.firstText.clear();
    const std::string& t = line.text;
    const std::size_t digits = leadingDigits(t);
    if (!m_openCode.empty()) {
        // Only the matching code followed by a space (or nothing) closes a multi-line reply;
        // any other line inside it, numbered or not, is text.
        bool closes = t.compare(0, m_openCode.size(), m_openCode) == 0 &&
                      digits == m_openCode.size() && (t.size() == digits || t[digits] == ' ');
        line.isFinal = closes;
        if (closes) {
            line.firstText = std::move(m_firstText);
            m_firstText.clear();
            m_openCode.clear();
        } else if (m_firstText.empty()) {
            m_firstText = textAfterCode(t, m_openCode);
        }
        return;
    }
    // parseCode skips leading blanks but leadingDigits does not, so " 220 x" gets code 220 yet
    // stays intermediate here.
    if (digits == 0) {
        line.isFinal = false;
        return;
    }
    // Any run of digits followed by '-' opens a reply; "1-x" opens one with code "1".
    if (digits < t.size() && t[digits] == '-') {
        m_openCode = t.substr(0, digits);
        m_firstText = textAfterCode(t, m_openCode);
        line.isFinal = false;
        return;
    }
    // Digits followed by a space, by nothing or by any other character ("220x") make a one-line
    // reply.
    line.isFinal = true;
}

bool FtpReplyReader::nextLine(FtpReplyLine& line) {
    for (;;) {
        std::size_t end = m_len; // index of the LF that ends the line
        for (std::size_t i = 0; i < m_len; ++i) {
            // Without acceptLF, a bare LF is ordinary text; an LF at index 0 never counts, since
            // no CR can precede it there.
            if (m_buf[i] == '\n' && (m_acceptLF || (i > 0 && m_buf[i - 1] == '\r'))) {
                end = i;
                break;
            }
        }
        // No line end yet: a partial line waits for more bytes until the buffer is full.
        if (end == m_len) {
            if (m_len < kMaxLine) {
                return false;
            }
            // Full without a line end: give out what there is and drop the rest of the line.
            if (m_skipping) {
                // Still inside a cut line: this whole buffer belongs to it and is discarded.
                m_len = 0;
                return false;
            }
            line.text.assign(m_buf, m_len);
            m_len = 0;
            m_skipping = true;
        } else {
            // When the end of a cut line arrives, its tail up to the LF is dropped and the loop
            // looks for the next whole line.
            bool skipped = m_skipping;
            if (!skipped) {
                line.text.assign(m_buf, end);
            }
            // The bytes after the LF move to the front; m_len shrinks by the line plus its LF.
            std::memmove(m_buf, m_buf + end + 1, m_len - end - 1);
            m_len -= end + 1;
            m_skipping = false;
            if (skipped) {
                continue;
            }
        }
        // The LF itself was never copied; this removes the CR of CR LF, and any further CRs before
        // it.
        while (!line.text.empty() && (line.text.back() == '\r' || line.text.back() == '\n')) {
            line.text.pop_back();
        }
        classify(line);
        return true;
    }
}

} // namespace vaultry
