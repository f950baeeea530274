#include "storage/transfer_retry.h"

#include <algorithm>
#include <cmath>

namespace transfer_retry {

namespace {

// What is read back below the offset before going on from it: the end of what the server
// holds may be bytes that never came from this archive.
constexpr std::int64_t kTailBytes = 64LL * 1024;

// The code a server's reply begins with; 0 for a text in the client's own words, which may
// carry a code of its own (a socket error as "500 SocketException: ...").
int serverCode(const std::string& text) {
    if (text.size() < 4 || (text[3] != ' ' && text[3] != '-'))
        return 0;
    if (!std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    if (text.find("SocketException") != std::string::npos ||
        text.rfind("500 Control connection closed", 0) == 0)
        return 0;
    return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

bool refusalForGood(int code) {
    return code == 530 || code == 550 || code == 552 || code == 553;
}

bool passing(int code) {
    return code == 421 || code == 425 || code == 426 || code == 450 || code == 451;
}

} // namespace

int backoffSeconds(int attempt) {
    if (attempt < 1)
        return 2;
    if (attempt >= 5)
        return 30;
    return 1 << attempt;
}

std::string waitStatus(int seconds, int attempt, int attempts) {
    return "Connection lost. Trying again in " + std::to_string(seconds) + " s (attempt " +
           std::to_string(attempt) + " of " + std::to_string(attempts) + ")";
}

TBreakKind classify(const TBreakFacts& facts) {
    if (facts.gaveUp)
        return TBreakKind::GaveUp;
    if (facts.tlsFailed || facts.localFailure)
        return TBreakKind::Permanent;
    const int code = serverCode(facts.text);
    if (refusalForGood(code))
        return TBreakKind::Permanent;
    // Whatever the last reply was, a connection that is gone is worth another one.
    if (facts.controlLost || code == 0 || passing(code))
        return TBreakKind::Transient;
    return TBreakKind::Permanent;
}

void TTransferRetry::begin(int attempts, double delayScale) {
    m_attempts = std::max(0, attempts);
    m_scale = delayScale;
    m_attempt = 0;
    m_appendOnly = false;
    m_offset = 0;
}

TRetryEnd TTransferRetry::resume() {
    return run(TState::Waiting);
}

TRetryEnd TTransferRetry::refused() {
    if (m_offset > 0 && !m_appendOnly && !m_noResume) {
        m_appendOnly = true;
    } else {
        // Neither REST nor APPE: proftpd as shipped. Nothing is resumed in this session.
        m_noResume = true;
        m_offset = 0;
    }
    return run(TState::Sending);
}

TRetryEnd TTransferRetry::run(TState state) {
    while (state != TState::Ended) {
        switch (state) {
        case TState::Waiting:
            state = onWaiting();
            break;
        case TState::Reconnecting:
            state = onReconnecting();
            break;
        case TState::Measuring:
            state = onMeasuring();
            break;
        case TState::Comparing:
            state = onComparing();
            break;
        case TState::Sending:
            state = onSending();
            break;
        case TState::Ended:
            break;
        }
    }
    return m_end;
}

TTransferRetry::TState TTransferRetry::onWaiting() {
    if (m_attempt >= m_attempts) {
        m_end = TRetryEnd::Exhausted;
        return TState::Ended;
    }
    ++m_attempt;
    const int seconds = backoffSeconds(m_attempt);
    m_host.retryStatus(waitStatus(seconds, m_attempt, m_attempts));
    const auto ms = static_cast<long long>(std::llround(seconds * 1000.0 * m_scale));
    if (!m_host.pause(std::max(1LL, ms))) {
        m_end = TRetryEnd::GaveUp;
        return TState::Ended;
    }
    return TState::Reconnecting;
}

TTransferRetry::TState TTransferRetry::onReconnecting() {
    return m_host.reconnect() ? TState::Measuring : broke();
}

TTransferRetry::TState TTransferRetry::onMeasuring() {
    if (m_noResume) {
        m_offset = 0;
        return TState::Sending;
    }
    const std::optional<std::int64_t> held = m_host.heldSize();
    if (!held)
        return broke();
    m_offset = std::max<std::int64_t>(0, *held);
    if (m_direction == TDirection::Download)
        return TState::Sending;
    // More than the archive holds is no prefix of it (vsftpd fills a REST past the end with
    // zeros): the file starts again.
    if (m_offset > m_host.totalSize())
        m_offset = 0;
    return m_offset > 0 ? TState::Comparing : TState::Sending;
}

TTransferRetry::TState TTransferRetry::onComparing() {
    const std::optional<bool> same = m_host.tailMatches(m_offset);
    if (!same)
        return broke();
    if (!*same) {
        m_offset = 0;
        return TState::Sending;
    }
    if (m_offset == m_host.totalSize()) {
        // All of it arrived; only the final reply was lost.
        m_end = TRetryEnd::Whole;
        return TState::Ended;
    }
    return TState::Sending;
}

TTransferRetry::TState TTransferRetry::onSending() {
    switch (m_host.send(m_offset, m_appendOnly && m_offset > 0)) {
    case TSendStart::Started:
        m_end = TRetryEnd::Sending;
        return TState::Ended;
    case TSendStart::Whole:
        m_end = TRetryEnd::Whole;
        return TState::Ended;
    case TSendStart::RestRefused:
        if (m_offset == 0)
            return broke();
        if (m_direction == TDirection::Upload && !m_appendOnly) {
            m_appendOnly = true;
            return TState::Sending;
        }
        m_noResume = m_direction == TDirection::Upload;
        m_offset = 0;
        return TState::Sending;
    case TSendStart::Broken:
        break;
    }
    return broke();
}

TTransferRetry::TState TTransferRetry::broke() {
    switch (classify(m_host.lastBreak())) {
    case TBreakKind::Transient:
        return TState::Waiting;
    case TBreakKind::Permanent:
        m_end = TRetryEnd::Failed;
        break;
    case TBreakKind::GaveUp:
        m_end = TRetryEnd::GaveUp;
        break;
    }
    return TState::Ended;
}

} // namespace transfer_retry
