// The replies TFtpClient reads for resuming a transfer: SIZE of a remote file, and REST before
// RETR or STOR.
#include "net/ftp_client.h"

#include "base/text.h"

#include <limits>
#include <optional>
#include <string_view>

namespace vaultry {

namespace {

// "213 n": n digits only, within 64 bits. Anything else is no size at all, so that a garbled
// reply never passes for a wrong position to resume from.
bool parseSizeReply(const std::string& text, std::int64_t& size) {
    constexpr std::string_view kPrefix = "213 ";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) {
        return false;
    }
    const std::optional<std::uint64_t> value =
        decimalCount(std::string_view(text).substr(kPrefix.size()));
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    size = static_cast<std::int64_t>(*value);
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
    // APPE adds at the end whatever RestartAt says: its REST only resets a stale position.
    const std::int64_t position = m_requestType == TFtpRequest::ftpAppendAsync ? 0 : RestartAt;
    sendCommand("REST " + std::to_string(position), {350}, TFtpFct::ftpFctRest,
                &TFtpClient::onRestReply);
}

void TFtpClient::onRestReply(const FtpReplyLine& line) {
    judgeReply(line);
    if (m_stepFailed) {
        m_restRefused = true;
    } else {
        m_restPending = true;
        if (m_restPasv) {
            setState(TFtpState::ftpPasvReady);
        }
    }
    stepDone();
}

} // namespace vaultry
