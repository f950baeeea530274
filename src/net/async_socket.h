#pragma once

#include "base/life_guard.h"
#include "net/tls_trust.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace vaultry {

namespace sockets {
class AsyncLookup;
}
class TlsSession;

// Raised by the socket's own calls (never by its events). Code is a Windows Sockets number.
class SocketException : public std::runtime_error {
public:
    SocketException(const std::string& message, int code)
        : std::runtime_error(message), m_code(code) {}
    int Code() const { return m_code; }
    // The name that error texts of the form "<class name>: <message>" use.
    static const char* ClassName() { return "SocketException"; }

private:
    int m_code;
};

enum class TSocketState {
    wsInvalidState, // no descriptor yet
    wsConnecting,   // connect issued, waiting for OnSessionConnected
    wsConnected,    // data may flow
    wsListening,    // waiting for OnSessionAvailable
    wsClosing,      // Close() called while output still waits to be sent
    wsClosed,       // closed; may connect or listen again
};

// One TCP connection (IPv4) over a non-blocking descriptor. Every event arrives through the Qt
// event loop of the thread that created the object; events are never raised from inside the
// call that caused them, except OnSessionClosed for Close()/Abort() with nothing left to send,
// which runs before that call returns (so callers see the close in a known order).
//
// An exception thrown by an event handler does not reach the event loop: OnBgException gets
// it, and the socket is then aborted (OnSessionClosed follows).
//
// Every event handler may assign any handler (including itself), start a new connection, or
// destroy the socket.
class TAsyncSocket : public QObject {
public:
    explicit TAsyncSocket(QObject* parent = nullptr);
    ~TAsyncSocket() override;
    TAsyncSocket(const TAsyncSocket&) = delete;
    TAsyncSocket& operator=(const TAsyncSocket&) = delete;

    // Settings read by Connect() and Listen().
    std::string Addr; // remote address (dotted, or a name resolved blocking)
    std::string Port; // service name ("ftp", "http", ...) or number
    std::string LocalAddr =
        "0.0.0.0";               // local address to bind; for Listen() the address to listen on
    std::string LocalPort = "0"; // local port to bind; for Listen() the port (0: any free one)
    std::string Proto = "tcp";   // only "tcp"
    // TCP keepalive probes on the connections Connect() and Accept() make from now on, so an
    // idle connection survives a NAT box and a dead peer is found in the end.
    bool KeepAlive = false;

    // TLS, client side, on top of the same events. With UseTls set, Connect() and Accept() run
    // a handshake before the connection counts as up: OnSessionConnected reports its end (an
    // accepted connection reports nothing; a failure closes it). StartTls() turns a connected
    // socket into a TLS one (FTP's AUTH TLS). Data sent before the certificate is trusted waits
    // for that; OnDataAvailable only ever means plaintext. A failed handshake, a refused
    // certificate or a later TLS failure closes the connection with kTlsFailure, never
    // falling back to plain; TlsFailure() then names the host and the reason.
    //
    // Which certificate is trusted, once the handshake is over:
    // - on a connection that resumes another's session (TlsResumeFrom), the very certificate
    //   that connection was trusted with, and no other;
    // - otherwise TlsCheck's verdict, asked from the event loop, never from inside the call
    //   that ended the handshake; the connection reads and sends nothing until it returns;
    // - without TlsCheck, one that passes the usual checks (chain, name, dates).
    static constexpr int kTlsFailure = 10200;
    bool UseTls = false;
    std::string TlsHost;   // the name (or dotted address) the certificate must carry
    std::string TlsCaFile; // empty: the system's CA store
    // Offer this socket's TLS session for reuse (FTP data connections resume the control's).
    const TAsyncSocket* TlsResumeFrom = nullptr;
    TlsCertificateCheck TlsCheck;
    void StartTls();
    bool TlsActive() const;
    bool TlsResumed() const;
    // The handshake is under way (the server has not finished its part).
    bool TlsHandshaking() const;
    const std::string& TlsFailure() const { return m_tlsFailure; }

    // Events. The int is 0 or a Windows Sockets error number.
    std::function<void(int)> OnDnsLookupDone;    // DnsResult() then holds the dotted address
    std::function<void(int)> OnSessionConnected; // a failed connect is followed by OnSessionClosed
    std::function<void(int)> OnDataAvailable;    // call Receive(); unread data raises it again
    std::function<void(int)> OnDataSent;         // output buffer drained (after every Send)
    std::function<void(int)> OnSessionClosed;    // once per connection, whichever way it closed
    std::function<void(int)> OnSessionAvailable; // a listening socket has a connection: Accept()
    std::function<void(const std::exception&)> OnBgException;

    // Non-blocking lookup of an IPv4 address. A dotted address completes without a lookup;
    // OnDnsLookupDone arrives from the event loop in both cases. An empty name throws
    // SocketException "DNS lookup: invalid host name.".
    void DnsLookup(const std::string& hostName);
    void CancelDnsLookup();
    bool DnsLookupPending() const;
    const std::string& DnsResult() const { return m_dnsResult; }

    // Connects to Addr:Port, bound to LocalAddr:LocalPort. Throws SocketException when the
    // connect cannot start (bad address, unknown service, no descriptor); otherwise reports
    // OnSessionConnected.
    void Connect();

    // Listens on LocalAddr:LocalPort. Throws SocketException (code 10048 when the port is in use).
    void Listen();

    // Accepts the waiting connection: the listening descriptor is closed and this object
    // carries on with the accepted connection (state wsConnected). When requiredPeer is not
    // empty and the connection comes from another address, that connection is closed at once,
    // the socket keeps listening and false is returned.
    bool Accept(const std::string& requiredPeer = {});

    // Appends to the output buffer (unlimited) and writes what the system takes now.
    // OnDataSent follows once everything is out. Returns len, or -1 when not connected.
    std::int64_t Send(const void* data, std::size_t len);
    std::int64_t SendStr(const std::string& text) { return Send(text.data(), text.size()); }
    // Buffers without writing yet; Flush() starts writing.
    void PutDataInSendBuffer(const void* data, std::size_t len);
    void Flush();
    std::size_t BufferedByteCount() const { return rawBuffered() + m_tlsPlainOut.size(); }

    // Copies up to len waiting bytes. Returns the count; 0 when nothing is waiting (LastError()
    // 10035) or the peer has closed; -1 on an error (LastError() says which).
    std::int64_t Receive(void* buf, std::size_t len);

    // Graceful close: output still buffered is sent first, then the send side is shut and the
    // descriptor closed; OnSessionClosed(0) reports it.
    void Close();
    // Delayed close: runs Close() from the event loop, after the current event has returned.
    void CloseDelayed();
    // Hard close: buffered output dropped, no linger; OnSessionClosed(0) before returning.
    void Abort();
    // 0: receive side, 1: send side, 2: both. Shutting the send side sends what is buffered first.
    void ShutDown(int how);

    TSocketState State() const { return m_state; }
    static const char* stateName(TSocketState state);
    int LastError() const { return m_lastError; }
    static std::string ErrorDesc(int code);

    // Addresses of the current connection (empty / 0 when there is none).
    std::string LocalAddress() const;
    std::uint16_t LocalPortNumber() const;
    std::string PeerAddress() const;
    std::uint16_t PeerPortNumber() const;

    // "ftp" -> 21, "http" -> 80, "https" -> 443, or a decimal number 0..65535; -1 otherwise.
    static int ServicePort(const std::string& service);
    // True for a dotted IPv4 address a.b.c.d.
    static bool IsDottedAddress(const std::string& text);

private:
    // Deciding: the handshake is over and the certificate's verdict awaited.
    enum class TlsPhase { Off, Handshake, Deciding, Open };
    // Ciphertext read from the system per call while TLS is on (a full record and its header).
    static constexpr std::size_t kTlsRawChunkSize = 16 * 1024 + 512;

    std::size_t rawBuffered() const { return m_outBuf.size() - m_outPos; }
    void setState(TSocketState state);
    void setTlsPhase(TlsPhase phase);
    void adopt(int fd, TSocketState state);
    void resetTls();
    void tlsBegin(bool reportConnect);
    void tlsHandshakeStep(bool inEvent);
    void tlsHandshakeDone(bool inEvent);
    void tlsDecide(const TlsCertificate& peer);
    void tlsOpen(const std::string& fingerprint, bool inEvent);
    void tlsFail(const std::string& failure, bool inEvent);
    // Output of ours waits: during the handshake, and until the certificate is trusted.
    bool tlsHoldsOutput() const;
    void tlsPumpOutput();
    void tlsEncryptPending();
    std::int64_t tlsReceive(std::uint8_t* buf, std::size_t len);
    void onReadable();
    void onWritable();
    void onDnsPoll();
    void finishConnect(int error);
    bool writeBuffered(bool inEvent);
    void closeNow(int error, bool hard);
    void setupNotifiers(bool wantWrite);
    void dropNotifiers();
    void setWriteWanted(bool on);
    void throwIfBusy(const char* what) const;
    template <typename... Args>
    bool fire(const std::function<void(Args...)>& handler, Args... args);

    int m_fd = -1;
    TSocketState m_state = TSocketState::wsInvalidState;
    int m_lastError = 0;
    bool m_readCalled = false;
    bool m_peerClosed = false;
    int m_recvError = 0;
    bool m_shutSendPending = false;
    bool m_flushedInEvent = false;
    std::vector<std::uint8_t> m_outBuf;
    std::size_t m_outPos = 0;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer* m_dnsTimer = nullptr;
    std::unique_ptr<sockets::AsyncLookup> m_dns;
    std::string m_dnsResult;
    // Whether the socket, and which of its connections, is still there: for code after a
    // handler (which may destroy the socket or start a new connection) and for posted calls.
    // A round is one descriptor.
    LifeGuard m_life;
    LifeGuard m_lookup; // the same for host-name lookups: a round is one lookup

    std::unique_ptr<TlsSession> m_tls;
    TlsPhase m_tlsPhase = TlsPhase::Off;
    bool m_tlsReportConnect = false; // the handshake's end is this connection's OnSessionConnected
    bool m_rawEof = false;           // the peer closed the TCP stream under the TLS session
    std::vector<std::uint8_t> m_tlsPlainOut; // sent during the handshake, or being gathered
    bool m_gathering = false;                // OnDataSent rounds run: sends are gathered
    std::string m_tlsFailure;
};

} // namespace vaultry
