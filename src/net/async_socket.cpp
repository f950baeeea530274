#include "net/async_socket.h"

#include "base/enum_name.h"
#include "net/posix_socket.h"
#include "net/socket_errors.h"
#include "net/tls_session.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <cstring>

namespace vaultry {

namespace {

Q_LOGGING_CATEGORY(lcSocket, "vaultry.socket", QtWarningMsg)

constexpr const char* kStateNames[] = {
    "wsInvalidState", "wsConnecting", "wsConnected", "wsListening", "wsClosing", "wsClosed",
};

// How often a running host-name lookup is looked at.
constexpr int kDnsPollMs = 5;
// Read into nowhere when nobody listens for data, so the read notifier does not spin.
constexpr std::size_t kDiscardChunk = 4096;
// Drained-output events delivered back to back before the event loop gets its turn again.
constexpr int kDrainedRoundsPerEvent = 32;
// Plaintext gathered from back-to-back sends before it is encrypted: full TLS records instead
// of one small record (and one system call) per block an upload hands over.
constexpr std::size_t kTlsGather = 16UL * 1024;
// With TLS, rounds go on until this much is encrypted and waiting: one system call for it all.
constexpr std::size_t kTlsGatherPerEvent = 64UL * 1024;
constexpr int kTlsRoundsPerEvent = 64;

} // namespace

TAsyncSocket::TAsyncSocket(QObject* parent) : QObject(parent) {
    m_dnsTimer = new QTimer(this);
    m_dnsTimer->setInterval(kDnsPollMs);
    connect(m_dnsTimer, &QTimer::timeout, this, [this] { onDnsPoll(); });
}

TAsyncSocket::~TAsyncSocket() {
    m_life.retire();
    m_lookup.retire();
    m_dns.reset();
    if (m_fd >= 0) {
        sockets::closeHard(m_fd);
        m_fd = -1;
    }
}

template <typename... Args>
bool TAsyncSocket::fire(const std::function<void(Args...)>& handler, Args... args) {
    if (!handler) {
        return true;
    }
    const LifeGuard::Token life = m_life.token();
    // A copy, so that the handler may replace itself while it runs.
    auto call = handler;
    try {
        call(args...);
    } catch (const std::exception& e) {
        if (!life.alive()) {
            return false;
        }
        if (auto onBg = OnBgException) {
            try {
                onBg(e);
            } catch (const std::exception&) {
                // Nothing sensible is left to tell; the connection is dropped below.
            }
        }
        if (!life.alive()) {
            return false;
        }
        if (m_fd >= 0) {
            Abort();
        }
    }
    return life.alive();
}

const char* TAsyncSocket::stateName(TSocketState state) {
    return enumName(kStateNames, state);
}

void TAsyncSocket::setState(TSocketState state) {
    if (state == m_state) {
        return;
    }
    qCDebug(lcSocket) << this << stateName(m_state) << "->" << stateName(state);
    m_state = state;
}

// A new descriptor is a new connection: calls posted for the one before it find it gone.
void TAsyncSocket::adopt(int fd, TSocketState state) {
    m_fd = fd;
    m_life.nextRound();
    setState(state);
    m_lastError = 0;
    m_peerClosed = false;
    m_recvError = 0;
    m_shutSendPending = false;
    resetTls();
    m_tlsFailure.clear();
}

std::string TAsyncSocket::ErrorDesc(int code) {
    return winsockErrorDesc(code);
}

int TAsyncSocket::ServicePort(const std::string& service) {
    static const struct {
        const char* name;
        int port;
    } kServices[] = {{"ftp", 21}, {"ftp-data", 20}, {"http", 80}, {"https", 443}};
    for (const auto& s : kServices) {
        if (service == s.name) {
            return s.port;
        }
    }
    if (service.empty() || service.size() > 5) {
        return -1;
    }
    int port = 0;
    for (char c : service) {
        if (c < '0' || c > '9') {
            return -1;
        }
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : -1;
}

bool TAsyncSocket::IsDottedAddress(const std::string& text) {
    std::uint32_t addr;
    return sockets::parseDotted(text, addr);
}

// ---- host-name lookup ----

void TAsyncSocket::DnsLookup(const std::string& hostName) {
    if (hostName.empty()) {
        throw SocketException("DNS lookup: invalid host name.", 11001);
    }
    CancelDnsLookup();
    std::uint32_t addr;
    if (sockets::parseDotted(hostName, addr)) {
        m_dnsResult = sockets::dotted(addr);
        m_lookup.post([this] {
            m_lookup.nextRound();
            fire(OnDnsLookupDone, 0);
        });
        return;
    }
    m_dnsResult.clear();
    m_dns = std::make_unique<sockets::AsyncLookup>();
    int err = m_dns->start(hostName);
    if (err != 0) {
        m_dns.reset();
        throw SocketException("DNS lookup: " + winsockErrorDesc(err), err);
    }
    m_dnsTimer->start();
}

void TAsyncSocket::CancelDnsLookup() {
    m_lookup.nextRound();
    m_dnsTimer->stop();
    m_dns.reset();
}

bool TAsyncSocket::DnsLookupPending() const {
    return m_dns != nullptr;
}

void TAsyncSocket::onDnsPoll() {
    if (!m_dns) {
        m_dnsTimer->stop();
        return;
    }
    int err = 0;
    std::uint32_t addr = 0;
    if (!m_dns->poll(err, addr)) {
        return;
    }
    m_dnsTimer->stop();
    m_dns.reset();
    m_lookup.nextRound();
    m_dnsResult = err == 0 ? sockets::dotted(addr) : std::string();
    m_lastError = err;
    fire(OnDnsLookupDone, err);
}

// ---- connection set-up ----

void TAsyncSocket::throwIfBusy(const char* what) const {
    if (m_fd >= 0) {
        throw SocketException(std::string(what) + ": socket already in use", 10056);
    }
}

void TAsyncSocket::setupNotifiers(bool wantWrite) {
    dropNotifiers();
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { onWritable(); });
    m_readNotifier->setEnabled(!wantWrite || m_state != TSocketState::wsConnecting);
    m_writeNotifier->setEnabled(wantWrite);
}

void TAsyncSocket::dropNotifiers() {
    // Deleted later: this may run inside one of their own signals.
    for (QSocketNotifier** n : {&m_readNotifier, &m_writeNotifier}) {
        if (*n != nullptr) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
}

void TAsyncSocket::setWriteWanted(bool on) {
    if (m_writeNotifier != nullptr && m_writeNotifier->isEnabled() != on) {
        m_writeNotifier->setEnabled(on);
    }
}

void TAsyncSocket::Connect() {
    throwIfBusy("Connect");
    if (Proto != "tcp") {
        throw SocketException("Connect: unsupported protocol \"" + Proto + "\"", 10043);
    }
    sockets::Endpoint remote;
    int err = sockets::resolveBlocking(Addr, remote.addr);
    if (err != 0) {
        throw SocketException("Connect: can't resolve host \"" + Addr + "\"", err);
    }
    int port = ServicePort(Port);
    if (port <= 0) {
        throw SocketException("Connect: can't resolve port for service \"" + Port + "\"", 10022);
    }
    remote.port = static_cast<std::uint16_t>(port);
    sockets::Endpoint local;
    int localPort = ServicePort(LocalPort.empty() ? "0" : LocalPort);
    if (!sockets::parseDotted(LocalAddr.empty() ? "0.0.0.0" : LocalAddr, local.addr) ||
        localPort < 0) {
        throw SocketException("Connect: invalid local address", 10049);
    }
    local.port = static_cast<std::uint16_t>(localPort);

    sockets::Handle fd;
    err = sockets::createTcp(fd);
    if (err != 0) {
        throw SocketException("Connect: " + winsockErrorDesc(err), err);
    }
    if (KeepAlive) {
        // Without it the connection still works: no reason to refuse it.
        (void)sockets::setKeepAlive(fd);
    }
    if (local.addr != 0 || local.port != 0) {
        err = sockets::bindTo(fd, local);
        if (err != 0) {
            sockets::closeHandle(fd);
            throw SocketException("Connect: bind failed: " + winsockErrorDesc(err), err);
        }
    }
    adopt(fd, TSocketState::wsConnecting);
    err = sockets::startConnect(fd, remote);
    if (err == 10036) {
        setupNotifiers(true);
        return;
    }
    // Finished (or failed) at once: still reported from the event loop, never from here.
    setupNotifiers(false);
    m_readNotifier->setEnabled(false);
    m_life.post([this, err] { finishConnect(err); });
}

void TAsyncSocket::finishConnect(int error) {
    if (error != 0) {
        m_lastError = error;
        setWriteWanted(false);
        if (!fire(OnSessionConnected, error)) {
            return;
        }
        if (m_fd >= 0 && m_state == TSocketState::wsConnecting) {
            closeNow(error, false);
        }
        return;
    }
    setState(TSocketState::wsConnected);
    m_readNotifier->setEnabled(true);
    if (UseTls) {
        tlsBegin(true); // OnSessionConnected follows the handshake
        return;
    }
    setWriteWanted(BufferedByteCount() > 0);
    fire(OnSessionConnected, 0);
}

void TAsyncSocket::Listen() {
    throwIfBusy("Listen");
    sockets::Endpoint local;
    int port = ServicePort(LocalPort.empty() ? "0" : LocalPort);
    if (!sockets::parseDotted(LocalAddr.empty() ? "0.0.0.0" : LocalAddr, local.addr) || port < 0) {
        throw SocketException("Listen: invalid local address", 10049);
    }
    local.port = static_cast<std::uint16_t>(port);
    sockets::Handle fd;
    int err = sockets::createTcp(fd);
    if (err == 0) {
        err = sockets::setReuseAddress(fd);
    }
    if (err == 0) {
        err = sockets::bindTo(fd, local);
    }
    if (err == 0) {
        err = sockets::listenOn(fd, 5);
    }
    if (err != 0) {
        sockets::closeHandle(fd);
        m_lastError = err;
        throw SocketException("Listen: " + winsockErrorDesc(err), err);
    }
    adopt(fd, TSocketState::wsListening);
    setupNotifiers(false);
}

bool TAsyncSocket::Accept(const std::string& requiredPeer) {
    if (m_state != TSocketState::wsListening) {
        m_lastError = 10022;
        return false;
    }
    sockets::Handle accepted;
    sockets::Endpoint peer;
    int err = sockets::acceptOne(m_fd, accepted, peer);
    if (err != 0) {
        m_lastError = err;
        return false;
    }
    if (!requiredPeer.empty() && sockets::dotted(peer.addr) != requiredPeer) {
        sockets::closeHard(accepted);
        m_lastError = 10013;
        return false;
    }
    if (KeepAlive) {
        (void)sockets::setKeepAlive(accepted);
    }
    dropNotifiers();
    sockets::closeHandle(m_fd);
    adopt(accepted, TSocketState::wsConnected);
    setupNotifiers(BufferedByteCount() > 0);
    if (UseTls) {
        tlsBegin(false);
    }
    return true;
}

// ---- sending ----

std::int64_t TAsyncSocket::Send(const void* data, std::size_t len) {
    if (m_fd < 0 ||
        (m_state != TSocketState::wsConnected && m_state != TSocketState::wsConnecting)) {
        m_lastError = 10057;
        return -1;
    }
    PutDataInSendBuffer(data, len);
    Flush();
    return static_cast<std::int64_t>(len);
}

void TAsyncSocket::PutDataInSendBuffer(const void* data, std::size_t len) {
    if (len == 0) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (tlsHoldsOutput()) {
        m_tlsPlainOut.insert(m_tlsPlainOut.end(), bytes, bytes + len);
        return;
    }
    if (m_outPos > 0 && m_outPos == m_outBuf.size()) {
        m_outBuf.clear();
        m_outPos = 0;
    }
    if (m_tlsPhase == TlsPhase::Open) {
        m_tlsPlainOut.insert(m_tlsPlainOut.end(), bytes, bytes + len);
        if (!m_gathering || m_tlsPlainOut.size() >= kTlsGather) {
            tlsEncryptPending();
        }
        return;
    }
    m_outBuf.insert(m_outBuf.end(), bytes, bytes + len);
}

void TAsyncSocket::Flush() {
    if (m_state != TSocketState::wsConnected) {
        return;
    }
    if (!writeBuffered(false)) {
        return;
    }
    // Drained or not, OnDataSent comes from the write notifier, outside this call.
    m_flushedInEvent = true;
    setWriteWanted(true);
}

bool TAsyncSocket::writeBuffered(bool inEvent) {
    while (m_outPos < m_outBuf.size()) {
        int err = 0;
        std::int64_t n =
            sockets::sendSome(m_fd, m_outBuf.data() + m_outPos, m_outBuf.size() - m_outPos, err);
        if (n < 0) {
            if (err == 10035) {
                break;
            }
            m_lastError = err;
            if (inEvent) {
                closeNow(err, true);
            } else {
                // Called by the owner (Send): the close is reported from the event loop, not
                // from inside its call. Nothing more is written meanwhile.
                m_outBuf.clear();
                m_outPos = 0;
                setState(TSocketState::wsClosing);
                setWriteWanted(false);
                m_life.post([this, err] { closeNow(err, true); });
            }
            return false;
        }
        m_outPos += static_cast<std::size_t>(n);
    }
    if (m_outPos == m_outBuf.size()) {
        m_outBuf.clear();
        m_outPos = 0;
    } else if (m_outPos > (1u << 20) && m_outPos * 2 > m_outBuf.size()) {
        m_outBuf.erase(m_outBuf.begin(), m_outBuf.begin() + static_cast<std::ptrdiff_t>(m_outPos));
        m_outPos = 0;
    }
    return true;
}

void TAsyncSocket::onWritable() {
    if (m_state == TSocketState::wsConnecting) {
        finishConnect(sockets::pendingError(m_fd));
        return;
    }
    if (m_state != TSocketState::wsConnected && m_state != TSocketState::wsClosing) {
        setWriteWanted(false);
        return;
    }
    if (!writeBuffered(true)) {
        return;
    }
    if (rawBuffered() > 0) {
        return;
    }
    if (tlsHoldsOutput()) {
        // Handshake bytes are out; what the owner sent waits until the certificate is trusted.
        setWriteWanted(false);
        return;
    }
    if (m_shutSendPending) {
        m_shutSendPending = false;
        sockets::shutdownSide(m_fd, 1);
    }
    if (m_state == TSocketState::wsClosing) {
        sockets::shutdownSide(m_fd, 1);
        closeNow(0, false);
        return;
    }
    // The notifier stays on while the handler runs: a handler that sends the next block at once
    // (an upload) then costs no switching off and on per block. When the system took that
    // block whole, the buffer has drained again and the next OnDataSent follows at once, a
    // bounded number of times, instead of after another trip through the event loop.
    const LifeGuard::Token connection = m_life.token();
    // With TLS, what the handler sends in these rounds is gathered and encrypted at once below.
    m_gathering = m_tlsPhase == TlsPhase::Open;
    const int rounds = m_gathering ? kTlsRoundsPerEvent : kDrainedRoundsPerEvent;
    const std::size_t enough = m_gathering ? kTlsGatherPerEvent : 1;
    for (int round = 0; round < rounds; ++round) {
        m_flushedInEvent = false;
        if (!fire(OnDataSent, 0)) {
            return;
        }
        if (!connection.current()) {
            m_gathering = false;
            return;
        }
        if (!m_flushedInEvent || rawBuffered() >= enough) {
            break;
        }
    }
    m_gathering = false;
    if (m_tlsPhase == TlsPhase::Open && !m_tlsPlainOut.empty()) {
        tlsEncryptPending();
        if (writeBuffered(true) && connection.current()) {
            setWriteWanted(true); // OnDataSent again once this is out
        }
        return;
    }
    if (!m_flushedInEvent && BufferedByteCount() == 0) {
        setWriteWanted(false);
    }
}

// ---- receiving ----

std::int64_t TAsyncSocket::Receive(void* buf, std::size_t len) {
    m_readCalled = true;
    if (m_fd < 0 || (m_state != TSocketState::wsConnected && m_state != TSocketState::wsClosing)) {
        m_lastError = 10057;
        return -1;
    }
    if (m_tlsPhase != TlsPhase::Off) {
        return tlsReceive(static_cast<std::uint8_t*>(buf), len);
    }
    int err = 0;
    std::int64_t n = sockets::recvSome(m_fd, buf, len, err);
    if (n > 0) {
        return n;
    }
    if (n == 0) {
        if (len > 0) {
            m_peerClosed = true;
        }
        return 0;
    }
    m_lastError = err;
    if (err == 10035) {
        return 0;
    }
    m_recvError = err;
    return -1;
}

void TAsyncSocket::onReadable() {
    if (m_state == TSocketState::wsListening) {
        if (OnSessionAvailable) {
            fire(OnSessionAvailable, 0);
        } else {
            // Nobody wants it: take it off the queue and drop it.
            sockets::Handle fd;
            sockets::Endpoint peer;
            if (sockets::acceptOne(m_fd, fd, peer) == 0) {
                sockets::closeHard(fd);
            }
        }
        return;
    }
    // Nothing is read while the certificate's verdict is awaited.
    if ((m_state != TSocketState::wsConnected && m_state != TSocketState::wsClosing) ||
        m_tlsPhase == TlsPhase::Deciding) {
        return;
    }
    if (m_tlsPhase == TlsPhase::Handshake) {
        std::uint8_t raw[kTlsRawChunkSize];
        bool ended = false;
        for (;;) {
            int err = 0;
            std::int64_t n = sockets::recvSome(m_fd, raw, sizeof raw, err);
            if (n > 0) {
                m_tls->feed(raw, static_cast<std::size_t>(n));
                continue;
            }
            ended = n == 0 || err != 10035;
            break;
        }
        if (!ended) {
            tlsHandshakeStep(true);
            return;
        }
        // What came before the end (an alert, say) tells the reason better than the end does.
        if (m_tls->handshake() == TlsSession::Step::Failed) {
            tlsFail(m_tls->failure(), true);
        } else {
            tlsFail("TLS with " + TlsHost + " failed: the connection closed during the handshake",
                    true);
        }
        return;
    }
    const LifeGuard::Token connection = m_life.token();
    m_readCalled = false;
    if (OnDataAvailable) {
        if (!fire(OnDataAvailable, 0) || !connection.current() || m_fd < 0) {
            return;
        }
    } else {
        std::uint8_t scratch[kDiscardChunk];
        while (Receive(scratch, sizeof scratch) > 0) {
        }
    }
    if (!m_readCalled && !m_peerClosed && m_recvError == 0) {
        // The handler left the data waiting; the close is only seen once it is read.
        int err = 0;
        std::int64_t n = sockets::peekOne(m_fd, err);
        if (n == 0) {
            m_peerClosed = true;
        } else if (n < 0 && err != 10035) {
            m_recvError = err;
        }
    }
    if (m_recvError != 0) {
        m_lastError = m_recvError;
        closeNow(m_recvError, true);
    } else if (m_peerClosed) {
        if (m_tlsPhase == TlsPhase::Open && rawBuffered() > 0) {
            writeBuffered(false); // the close_notify answer; the system buffer takes it
        }
        closeNow(0, false);
    } else if (m_tlsPhase == TlsPhase::Open && m_tls->hasPendingInput()) {
        // Decrypted bytes the handler left are not seen by the system's readiness check.
        m_life.post([this] { onReadable(); });
    }
}

// ---- closing ----

void TAsyncSocket::Close() {
    CancelDnsLookup();
    if (m_fd < 0) {
        return;
    }
    if (tlsHoldsOutput()) {
        m_tlsPlainOut.clear();
    } else if (m_tlsPhase == TlsPhase::Open && m_state == TSocketState::wsConnected) {
        // close_notify goes out after the data, so the peer can tell the end from a cut.
        tlsEncryptPending();
        m_tls->shutdown();
        m_tls->takeOutput(m_outBuf);
    }
    if (m_state == TSocketState::wsConnected && BufferedByteCount() > 0) {
        setState(TSocketState::wsClosing);
        setWriteWanted(true);
        return;
    }
    if (m_state == TSocketState::wsConnected) {
        sockets::shutdownSide(m_fd, 1);
    }
    if (m_state != TSocketState::wsClosing) {
        closeNow(0, false);
    }
}

void TAsyncSocket::CloseDelayed() {
    m_life.post([this] { Close(); });
}

void TAsyncSocket::Abort() {
    CancelDnsLookup();
    if (m_fd < 0) {
        return;
    }
    m_outBuf.clear();
    m_outPos = 0;
    closeNow(0, true);
}

void TAsyncSocket::ShutDown(int how) {
    if (m_fd < 0 || m_state != TSocketState::wsConnected) {
        return;
    }
    if (how == 1 && m_tlsPhase == TlsPhase::Open) {
        tlsEncryptPending();
        m_tls->shutdown();
        m_tls->takeOutput(m_outBuf);
        setWriteWanted(true);
    }
    if (how == 1 && BufferedByteCount() > 0) {
        m_shutSendPending = true;
        return;
    }
    if (how == 2) {
        m_outBuf.clear();
        m_outPos = 0;
    }
    sockets::shutdownSide(m_fd, how);
    if (how != 1) {
        // The receive side is gone: the read notifier sees the end and reports the close.
        m_readNotifier->setEnabled(true);
    }
}

void TAsyncSocket::closeNow(int error, bool hard) {
    dropNotifiers();
    if (hard) {
        sockets::closeHard(m_fd);
    } else {
        sockets::closeHandle(m_fd);
    }
    m_fd = -1;
    m_life.nextRound();
    setState(TSocketState::wsClosed);
    m_outBuf.clear();
    m_outPos = 0;
    m_shutSendPending = false;
    m_peerClosed = false;
    m_recvError = 0;
    resetTls();
    fire(OnSessionClosed, error);
}

// ---- addresses ----

std::string TAsyncSocket::LocalAddress() const {
    sockets::Endpoint ep;
    return m_fd >= 0 && sockets::localEndpoint(m_fd, ep) == 0 ? sockets::dotted(ep.addr)
                                                              : std::string();
}

std::uint16_t TAsyncSocket::LocalPortNumber() const {
    sockets::Endpoint ep;
    return m_fd >= 0 && sockets::localEndpoint(m_fd, ep) == 0 ? ep.port : 0;
}

std::string TAsyncSocket::PeerAddress() const {
    sockets::Endpoint ep;
    return m_fd >= 0 && sockets::peerEndpoint(m_fd, ep) == 0 ? sockets::dotted(ep.addr)
                                                             : std::string();
}

std::uint16_t TAsyncSocket::PeerPortNumber() const {
    sockets::Endpoint ep;
    return m_fd >= 0 && sockets::peerEndpoint(m_fd, ep) == 0 ? ep.port : 0;
}

} // namespace vaultry
