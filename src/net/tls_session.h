#pragma once

#include "net/tls_trust.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_session_st;
struct x509_store_ctx_st;

// The only place that calls OpenSSL. A client-side TLS session that never touches a socket:
// ciphertext goes in through feed() and comes out through takeOutput(), so the socket layer
// keeps its own non-blocking I/O and its events stay the same with and without TLS.
namespace vaultry {

class TlsSession {
public:
    enum class Step { Done, Again, Failed };

    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Prepares a client handshake that checks the peer's certificate chain (against caFile,
    // or the system's CA store when it is empty) and that the certificate names host (a name
    // or a dotted address). What the checks find does not stop the handshake: it is the
    // problem of peerCertificate(), for the owner to decide on once the handshake is over.
    // resumeFrom, when given, offers a session that resumeFrom's family of connections has
    // been given for reuse (FTP data connections must resume the control connection's
    // session), and this connection's own new sessions join that family; the family shares
    // resumeFrom's context (its CA store, read once; caFile is not read) and the certificate
    // its first connection was trusted with. False with failure() set when the set-up itself
    // fails (for instance an unreadable CA file).
    bool start(const std::string& host, const std::string& caFile, const TlsSession* resumeFrom);

    // Ciphertext received from the peer.
    void feed(const std::uint8_t* data, std::size_t len);
    // Ciphertext to send to the peer, appended to out.
    void takeOutput(std::vector<std::uint8_t>& out);

    Step handshake();
    bool established() const { return m_established; }
    bool resumed() const;

    // The server's certificate, once the handshake is done (a resumed session's is the one
    // the session was made with).
    TlsCertificate peerCertificate() const;
    // The fingerprint the family's first connection was trusted with; empty before.
    const std::string& familyFingerprint() const;
    // This connection's certificate is trusted: the family's later connections must show it.
    void trustForFamily(const std::string& fingerprint);
    // Ends the session as refused: failure() says why.
    void refuse(const std::string& reason) { fail(reason); }

    // Plaintext: > 0 bytes read; 0 more ciphertext is needed; -1 the peer closed the session
    // (close_notify); -2 a protocol failure (failure() says which).
    std::int64_t read(void* buf, std::size_t len);
    // True when plaintext or undecoded ciphertext is held inside, so a read may succeed
    // without new input from the socket.
    bool hasPendingInput() const;
    // Encrypts everything (the output side is unbounded); false on a failure.
    bool write(const void* data, std::size_t len);
    // Queues close_notify.
    void shutdown();

    // One line that names the host and the reason: "TLS with HOST failed: certificate has
    // expired".
    const std::string& failure() const { return m_failure; }

private:
    void fail(const std::string& reason);
    bool makeContext(const std::string& caFile);
    std::string reasonFromQueue(int sslError);

    struct Handles;
    struct SessionStore;
    static int onNewSession(::ssl_st* ssl, ::ssl_session_st* session);
    static int onVerify(int ok, ::x509_store_ctx_st* store);
    std::unique_ptr<Handles> m_h;
    // Resumable sessions received by the connections of one family, newest last.
    std::shared_ptr<SessionStore> m_store;
    std::string m_host;
    std::string m_failure;
    std::vector<long> m_problems; // what the certificate checks found, in order
    bool m_established = false;
};

} // namespace vaultry
