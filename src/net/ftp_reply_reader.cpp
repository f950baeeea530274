#include "net/ftp_reply_reader.h"

#include "base/text.h"

#include <cstring>

namespace vaultry {

void FtpReplyReader::reset() {
    m_len = 0;
    m_skipping = false;
    m_openCode.clear();
}

void FtpReplyReader::commit(std::size_t n) {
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

void FtpReplyReader::classify(FtpReplyLine& line) {
    line.code = parseCode(line.text, line.hasCode);
    const std::string& t = line.text;
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') {
        ++digits;
    }
    if (!m_openCode.empty()) {
        // Only the matching code followed by a space (or nothing) closes a multi-line reply;
        // any other line inside it, numbered or not, is text.
        bool closes = t.compare(0, m_openCode.size(), m_openCode) == 0 &&
                      digits == m_openCode.size() && (t.size() == digits || t[digits] == ' ');
        line.isFinal = closes;
        if (closes) {
            m_openCode.clear();
        }
        return;
    }
    if (digits == 0) {
        line.isFinal = false;
        return;
    }
    if (digits < t.size() && t[digits] == '-') {
        m_openCode = t.substr(0, digits);
        line.isFinal = false;
        return;
    }
    line.isFinal = true;
}

bool FtpReplyReader::nextLine(FtpReplyLine& line) {
    for (;;) {
        std::size_t end = m_len; // index of the LF that ends the line
        for (std::size_t i = 0; i < m_len; ++i) {
            if (m_buf[i] == '\n' && (m_acceptLF || (i > 0 && m_buf[i - 1] == '\r'))) {
                end = i;
                break;
            }
        }
        if (end == m_len) {
            if (m_len < kMaxLine) {
                return false;
            }
            // Full without a line end: give out what there is and drop the rest of the line.
            if (m_skipping) {
                m_len = 0;
                return false;
            }
            line.text.assign(m_buf, m_len);
            m_len = 0;
            m_skipping = true;
        } else {
            bool skipped = m_skipping;
            if (!skipped) {
                line.text.assign(m_buf, end);
            }
            std::memmove(m_buf, m_buf + end + 1, m_len - end - 1);
            m_len -= end + 1;
            m_skipping = false;
            if (skipped) {
                continue;
            }
        }
        while (!line.text.empty() && (line.text.back() == '\r' || line.text.back() == '\n')) {
            line.text.pop_back();
        }
        classify(line);
        return true;
    }
}

} // namespace vaultry
