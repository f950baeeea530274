// The replies TFtpClient reads for resuming a transfer: SIZE of a remote file, and REST before
// RETR or STOR.
#include "net/ftp_client.h"

#include <limits>

namespace vaultry {

namespace {

// "213 n": n digits only, within 64 bits. Anything else is no size at all, so that a garbled
// reply never passes for a wrong position to resume from.
bool parseSizeReply(const std::string& text, std::int64_t& size) {
    constexpr std::string_view kPrefix = "213 ";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0 || text.size() == kPrefix.size()) {
        return false;
    }
    std::int64_t value = 0;
    for (std::size_t i = kPrefix.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    size = value;
    return true;
}

} // namespace

void TFtpClient::onSizeReply(const FtpReplyLine& line) {
    judgeReply(line);
    if (!m_stepFailed && !parseSizeReply(line.text, m_fileSize)) {
        m_fileSize = -1;
        m_requestError = 500;
        m_stepFailed = true;
        setErrorMessage("500 Unreadable SIZE reply: " + line.text);
    }
    stepDone();
}

// REST goes out after PASV and right before RETR or STOR, as servers expect it. It must not
// cost the passive reply: the transfer step still connects to the address the 227 gave.
void TFtpClient::stepRest() {
    m_restPasv = m_state == TFtpState::ftpPasvReady;
    sendCommand("REST " + std::to_string(RestartAt), {350}, TFtpFct::ftpFctRest,
                &TFtpClient::onRestReply);
}

void TFtpClient::onRestReply(const FtpReplyLine& line) {
    judgeReply(line);
    if (m_stepFailed) {
        m_restRefused = true;
    } else if (m_restPasv) {
        setState(TFtpState::ftpPasvReady);
    }
    stepDone();
}

} // namespace vaultry
