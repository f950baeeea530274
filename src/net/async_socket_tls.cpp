// The TLS half of TAsyncSocket: the handshake, encrypting what is sent and decrypting what is
// received, on the socket's own non-blocking I/O. OpenSSL itself stays in tls_session.cpp.
#include "net/async_socket.h"

#include "base/enum_name.h"
#include "net/posix_socket.h"
#include "net/tls_session.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

namespace vaultry {

namespace {

Q_LOGGING_CATEGORY(lcSocketTls, "vaultry.socket.tls", QtWarningMsg)

constexpr const char* kTlsPhaseNames[] = {"Off", "Handshake", "Deciding", "Open"};

} // namespace

void TAsyncSocket::setTlsPhase(TlsPhase phase) {
    if (phase == m_tlsPhase) {
        return;
    }
    qCDebug(lcSocketTls) << this << enumName(kTlsPhaseNames, m_tlsPhase) << "->"
                         << enumName(kTlsPhaseNames, phase);
    m_tlsPhase = phase;
}

bool TAsyncSocket::TlsActive() const {
    return m_tlsPhase == TlsPhase::Open;
}

bool TAsyncSocket::TlsResumed() const {
    return m_tls != nullptr && m_tls->resumed();
}

bool TAsyncSocket::TlsHandshaking() const {
    return m_tlsPhase == TlsPhase::Handshake;
}

bool TAsyncSocket::tlsHoldsOutput() const {
    return m_tlsPhase == TlsPhase::Handshake || m_tlsPhase == TlsPhase::Deciding;
}

void TAsyncSocket::resetTls() {
    m_tls.reset();
    setTlsPhase(TlsPhase::Off);
    m_tlsReportConnect = false;
    m_rawEof = false;
    m_tlsPlainOut.clear();
}

void TAsyncSocket::StartTls() {
    if (m_fd < 0 || m_state != TSocketState::wsConnected || m_tlsPhase != TlsPhase::Off) {
        throw SocketException("StartTls: socket not connected", 10057);
    }
    m_tlsFailure.clear();
    tlsBegin(false);
}

void TAsyncSocket::tlsBegin(bool reportConnect) {
    m_tls = std::make_unique<TlsSession>();
    setTlsPhase(TlsPhase::Handshake);
    m_tlsReportConnect = reportConnect;
    const TlsSession* resume = nullptr;
    if (TlsResumeFrom != nullptr && TlsResumeFrom->m_tlsPhase == TlsPhase::Open) {
        resume = TlsResumeFrom->m_tls.get();
    }
    if (!m_tls->start(TlsHost, TlsCaFile, resume)) {
        tlsFail(m_tls->failure(), false);
        return;
    }
    tlsHandshakeStep(false);
}

void TAsyncSocket::tlsHandshakeStep(bool inEvent) {
    TlsSession::Step step = m_tls->handshake();
    if (step == TlsSession::Step::Failed) {
        // The alert that tells the server why goes out on a best-effort basis.
        m_tls->takeOutput(m_outBuf);
        writeBuffered(false);
        tlsFail(m_tls->failure(), inEvent);
        return;
    }
    if (step == TlsSession::Step::Again) {
        tlsPumpOutput();
        return;
    }
    tlsHandshakeDone(inEvent);
}

void TAsyncSocket::tlsHandshakeDone(bool inEvent) {
    setTlsPhase(TlsPhase::Deciding);
    tlsPumpOutput(); // the handshake's last words; nothing of the owner's yet
    const TlsCertificate peer = m_tls->peerCertificate();
    const std::string& family = m_tls->familyFingerprint();
    if (!family.empty()) {
        // A connection of a family (an FTP data connection): the server is the one already
        // trusted, whatever the checks or a check would say of another certificate.
        if (peer.fingerprint == family) {
            tlsOpen(peer.fingerprint, inEvent);
        } else {
            m_tls->refuse("the data connection presented another certificate");
            tlsFail(m_tls->failure(), inEvent);
        }
        return;
    }
    if (!TlsCheck) {
        if (peer.problem.empty()) {
            tlsOpen(peer.fingerprint, inEvent);
        } else {
            m_tls->refuse(peer.problem);
            tlsFail(m_tls->failure(), inEvent);
        }
        return;
    }
    // The check may ask the user and run a nested event loop: not from inside this event, and
    // with nothing read meanwhile (the server's bytes wait in the system's buffer).
    if (m_readNotifier != nullptr) {
        m_readNotifier->setEnabled(false);
    }
    m_life.post([this, peer] { tlsDecide(peer); });
}

void TAsyncSocket::tlsDecide(const TlsCertificate& peer) {
    const LifeGuard::Token connection = m_life.token();
    TlsVerdict verdict;
    auto check = TlsCheck; // a copy: the check may replace it, or delete the socket
    try {
        verdict = check ? check(peer) : TlsVerdict{peer.problem.empty(), {}};
    } catch (const std::exception& e) {
        verdict = TlsVerdict{false, e.what()};
    }
    if (!connection.current() || m_tlsPhase != TlsPhase::Deciding) {
        return; // closed, or gone, while the answer was awaited
    }
    if (m_readNotifier != nullptr) {
        m_readNotifier->setEnabled(true);
    }
    if (verdict.trusted) {
        tlsOpen(peer.fingerprint, true);
        return;
    }
    const std::string reason = !verdict.reason.empty() ? verdict.reason
                               : !peer.problem.empty() ? peer.problem
                                                       : std::string("certificate refused");
    m_tls->refuse(reason);
    tlsFail(m_tls->failure(), true);
}

void TAsyncSocket::tlsOpen(const std::string& fingerprint, bool inEvent) {
    m_tls->trustForFamily(fingerprint);
    setTlsPhase(TlsPhase::Open);
    if (!m_tlsPlainOut.empty()) {
        std::vector<std::uint8_t> waiting;
        waiting.swap(m_tlsPlainOut);
        if (!m_tls->write(waiting.data(), waiting.size())) {
            tlsFail(m_tls->failure(), inEvent);
            return;
        }
        m_flushedInEvent = true; // the owner hears OnDataSent once it is out
    }
    tlsPumpOutput();
    if (m_flushedInEvent) {
        setWriteWanted(true);
    }
    if (m_tls->hasPendingInput()) {
        m_life.post([this] { onReadable(); });
    }
    if (m_tlsReportConnect) {
        m_tlsReportConnect = false;
        if (inEvent) {
            fire(OnSessionConnected, 0);
        } else {
            m_life.post([this] { fire(OnSessionConnected, 0); });
        }
    }
}

void TAsyncSocket::tlsFail(const std::string& failure, bool inEvent) {
    m_tlsFailure = failure;
    m_lastError = kTlsFailure;
    bool report = m_tlsReportConnect;
    m_tlsReportConnect = false;
    auto finish = [this, report] {
        if (report && !fire(OnSessionConnected, kTlsFailure)) {
            return;
        }
        if (m_fd >= 0) {
            closeNow(kTlsFailure, true);
        }
    };
    if (inEvent) {
        finish();
    } else {
        // Nothing more goes out meanwhile; the close is reported from the event loop.
        m_tlsPlainOut.clear();
        setState(TSocketState::wsClosing);
        setWriteWanted(false);
        m_life.post(finish);
    }
}

void TAsyncSocket::tlsEncryptPending() {
    if (m_tlsPlainOut.empty() || m_tlsPhase != TlsPhase::Open) {
        return;
    }
    bool ok = m_tls->write(m_tlsPlainOut.data(), m_tlsPlainOut.size());
    m_tlsPlainOut.clear();
    if (!ok) {
        tlsFail(m_tls->failure(), false);
        return;
    }
    m_tls->takeOutput(m_outBuf);
}

void TAsyncSocket::tlsPumpOutput() {
    m_tls->takeOutput(m_outBuf);
    if (rawBuffered() > 0 && writeBuffered(false) && rawBuffered() > 0) {
        setWriteWanted(true);
    }
}

std::int64_t TAsyncSocket::tlsReceive(std::uint8_t* buf, std::size_t len) {
    if (m_tlsPhase != TlsPhase::Open) {
        m_lastError = 10035;
        return 0;
    }
    std::size_t total = 0;
    std::uint8_t raw[kTlsRawChunkSize];
    while (total < len) {
        std::int64_t n = m_tls->read(buf + total, len - total);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n == -1) {
            // close_notify: ours goes back, so that the server keeps the session resumable.
            m_peerClosed = true;
            m_tls->shutdown();
            break;
        }
        if (n == -2) {
            m_tlsFailure = m_tls->failure();
            m_recvError = kTlsFailure;
            break;
        }
        if (m_rawEof) {
            m_peerClosed = true;
            break;
        }
        int err = 0;
        std::int64_t got = sockets::recvSome(m_fd, raw, sizeof raw, err);
        if (got > 0) {
            m_tls->feed(raw, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            // A TCP end without close_notify: the FTP and HTTP replies tell whether all came.
            m_rawEof = true;
            m_peerClosed = true;
            break;
        }
        if (err != 10035) {
            m_recvError = err;
        }
        break;
    }
    // Reading may have produced protocol output (a key update answer).
    m_tls->takeOutput(m_outBuf);
    if (rawBuffered() > 0 && m_state == TSocketState::wsConnected) {
        setWriteWanted(true);
    }
    if (total > 0) {
        return static_cast<std::int64_t>(total);
    }
    if (m_recvError != 0) {
        m_lastError = m_recvError;
        return -1;
    }
    m_lastError = 10035;
    return 0;
}

} // namespace vaultry
