/*
 * Runs an OpenSSL client connection over two memory BIOs. feed() writes received ciphertext into
 * the input BIO, handshake(), read() and write() drive the SSL object, and takeOutput() drains
 * what it produced for the caller's socket. Certificate checks never stop the handshake: onVerify
 * records each error in m_problems, and peerCertificate() turns them into text afterwards.
 * Connections started with resumeFrom share its SSL_CTX and its SessionStore. onNewSession files
 * the server's resumable sessions in that store, and start() takes one to offer. start() must
 * succeed before handshake(), read() or write(), which use the SSL object directly.
 */
#include "net/tls_session.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>

namespace vaultry {

namespace {

// The reasons users meet, in words; anything else keeps OpenSSL's own text.
std::string verifyReason(long result) {
    // Hostname and IP mismatches share one text, and the four chain errors all read as an unknown
    // issuer, so peerCertificate() can merge them into one finding.
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "certificate is for another name";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "certificate is self-signed";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "certificate issuer is unknown";
    default:
        return X509_verify_cert_error_string(result);
    }
}

// inet_pton with AF_INET answers 1 only for IPv4 dotted text; anything else, IPv6 text included,
// takes the host-name path in start().
bool isDotted(const std::string& host) {
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// "CN=ftp.example.com,O=Example", letters outside ASCII as UTF-8.
std::string nameText(const X509_NAME* name) {
    // A null name still frees the BIO that may have been made.
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr || name == nullptr) {
        BIO_free(out);
        return {};
    }
    // RFC 2253 form with ESC_MSB cleared, so bytes above 0x7F are written as they are instead of
    // as escapes.
    X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so only len bytes are copied.
    const long len = BIO_get_mem_data(out, &data);
    std::string text(data != nullptr && len > 0 ? data : "",
                     len > 0 ? static_cast<std::size_t>(len) : 0);
    BIO_free(out);
    return text;
}

// "2026-03-01 12:00:00 UTC".
std::string timeText(const ASN1_TIME* time) {
    std::tm parts{};
    // ASN1_TIME_to_tm gives the UTC broken-down time; a missing or unreadable time yields an empty
    // string.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return {};
    }
    char text[32];
    // strftime answers 0 when the text does not fit; the format needs 23 characters, well inside
    // 32.
    const std::size_t len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, len);
}

std::string sha256Text(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 gives 32 bytes, so the text is 32 hex pairs with 31 colons, 95 characters.
    if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) {
        return {};
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) {
            text += ':';
        }
        // High nibble, then low nibble: the byte 0x3A becomes "3A".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

} // namespace

// SSL_free also frees both BIOs handed over by SSL_set_bio, so only ssl and ctx are freed here.
// Each session holds its own context reference, so SSL_CTX_free drops only that one.
struct TlsSession::Handles {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // owned by ssl
    BIO* out = nullptr; // owned by ssl
    ~Handles() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

// TLS 1.3 tickets are good for one resumption each (vsftpd keeps them in a server-side cache),
// so every connection takes its own and hands on the ones it receives; a TLS 1.2 session can
// be resumed again and again and stays.
struct TlsSession::SessionStore {
    // Each pointer carries one reference, released here, by take() or by the oldest-first eviction
    // in onNewSession.
    std::vector<SSL_SESSION*> sessions;
    std::string trusted; // the fingerprint the family's first connection was trusted with
    ~SessionStore() {
        for (SSL_SESSION* s : sessions)
            SSL_SESSION_free(s);
    }
    // The caller always gets one reference to release. A TLS 1.3 session leaves the list with the
    // list's reference, while a TLS 1.2 session stays and gains a new reference.
    SSL_SESSION* take() {
        if (sessions.empty())
            return nullptr;
        SSL_SESSION* newest = sessions.back();
        if (SSL_SESSION_get_protocol_version(newest) == TLS1_3_VERSION) {
            sessions.pop_back();
            return newest; // our reference goes to the caller
        }
        SSL_SESSION_up_ref(newest);
        return newest;
    }
};

// Returning 1 tells OpenSSL the callback keeps the session's reference; on 0 OpenSSL keeps it. At
// most 8 are kept: a ninth frees and drops the oldest at the front, so the newest is always at the
// back for take().
int TlsSession::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<TlsSession*>(SSL_get_app_data(ssl));
    if (self == nullptr || !self->m_store || SSL_SESSION_is_resumable(session) != 1)
        return 0;
    auto& list = self->m_store->sessions;
    constexpr std::size_t kKept = 8;
    if (list.size() >= kKept) {
        SSL_SESSION_free(list.front());
        list.erase(list.begin());
    }
    list.push_back(session);
    return 1; // the reference is ours now
}

// Every finding is noted and the handshake goes on: whether the certificate is trusted anyway
// (a pin, the user's answer) is decided once it is over, before anything of ours is sent.
int TlsSession::onVerify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) {
        return 1;
    }
    // The SSL object is found through the store context's ex data, and this object through the app
    // data set in start().
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
    if (self != nullptr) {
        self->m_problems.push_back(X509_STORE_CTX_get_error(store));
    }
    // Always 1, so the chain walk goes on. A check that fails at several depths adds its code more
    // than once.
    return 1;
}

TlsSession::TlsSession() : m_h(std::make_unique<Handles>()) {}
TlsSession::~TlsSession() = default;

// Only the first failure is kept, so failure() reports the first cause even when later steps fail
// too.
void TlsSession::fail(const std::string& reason) {
    if (m_failure.empty()) {
        m_failure = "TLS with " + m_host + " failed: " + reason;
    }
}

bool TlsSession::makeContext(const std::string& caFile) {
    m_h->ctx = SSL_CTX_new(TLS_client_method());
    if (m_h->ctx == nullptr) {
        fail("no TLS context");
        return false;
    }
    // TLS 1.2 is the oldest version the client offers.
    SSL_CTX_set_min_proto_version(m_h->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(m_h->ctx, SSL_VERIFY_PEER, &TlsSession::onVerify);
    // The sessions the server gives go to our own store, so that a later connection can resume.
    SSL_CTX_set_session_cache_mode(m_h->ctx,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // With the internal store off, this callback is where new sessions end up.
    SSL_CTX_sess_set_new_cb(m_h->ctx, &TlsSession::onNewSession);
    // An empty caFile means the default verify paths.
    int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(m_h->ctx)
                                : SSL_CTX_load_verify_locations(m_h->ctx, caFile.c_str(), nullptr);
    if (loaded != 1) {
        fail(caFile.empty() ? std::string("the system's CA store cannot be read")
                            : "CA file " + caFile + " cannot be read");
        return false;
    }
    return true;
}

bool TlsSession::start(const std::string& host, const std::string& caFile,
                       const TlsSession* resumeFrom) {
    m_host = host;
    // Clears the error queue so that reasonFromQueue later sees only errors from this session's
    // own calls.
    ERR_clear_error();
    if (resumeFrom != nullptr && resumeFrom->m_h->ctx != nullptr) {
        // The family shares one context: the CA store is read once, not per data connection.
        SSL_CTX_up_ref(resumeFrom->m_h->ctx);
        m_h->ctx = resumeFrom->m_h->ctx;
    } else if (!makeContext(caFile)) {
        return false;
    }
    m_h->ssl = SSL_new(m_h->ctx);
    m_h->in = BIO_new(BIO_s_mem());
    m_h->out = BIO_new(BIO_s_mem());
    // The BIOs are not yet owned by ssl here, so they are freed directly; an ssl that was made is
    // freed by the Handles destructor.
    if (m_h->ssl == nullptr || m_h->in == nullptr || m_h->out == nullptr) {
        BIO_free(m_h->in);
        BIO_free(m_h->out);
        m_h->in = m_h->out = nullptr;
        fail("out of memory");
        return false;
    }
    SSL_set_bio(m_h->ssl, m_h->in, m_h->out);
    // The static callbacks find this object through the app data, so it is set before any
    // handshake step.
    SSL_set_app_data(m_h->ssl, this);
    SSL_set_connect_state(m_h->ssl);
    X509_VERIFY_PARAM* param = SSL_get0_param(m_h->ssl);
    // A dotted address is matched against the certificate's IP entries and no SNI is sent. A name
    // is matched with partial wildcards refused and is also sent as SNI.
    if (isDotted(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(m_h->ssl, host.c_str());
        // What SSL_set_tlsext_host_name expands to, without its C cast.
        SSL_ctrl(m_h->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str()));
    }
    // Without resumeFrom a new family begins with an empty store.
    m_store = resumeFrom != nullptr ? resumeFrom->m_store : std::make_shared<SessionStore>();
    // Only a connection with resumeFrom offers a session. SSL_set_session takes its own reference,
    // so the one from take() is released at once.
    if (SSL_SESSION* session = resumeFrom != nullptr ? m_store->take() : nullptr) {
        SSL_set_session(m_h->ssl, session);
        SSL_SESSION_free(session);
    }
    return true;
}

void TlsSession::feed(const std::uint8_t* data, std::size_t len) {
    if (m_h->in != nullptr && len > 0) {
        BIO_write(m_h->in, data, static_cast<int>(len));
    }
}

void TlsSession::takeOutput(std::vector<std::uint8_t>& out) {
    if (m_h->out == nullptr) {
        return;
    }
    // Appends after what out already holds: with 10 bytes held and 37 pending, out grows to 47 and
    // then ends at 10 plus what BIO_read returned. A failed read leaves out as it was.
    std::size_t pending = BIO_ctrl_pending(m_h->out);
    if (pending == 0) {
        return;
    }
    std::size_t at = out.size();
    out.resize(at + pending);
    int n = BIO_read(m_h->out, out.data() + at, static_cast<int>(pending));
    out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
}

// Takes the first queued error's reason and discards the rest. An empty queue with
// SSL_ERROR_SYSCALL reads as "connection lost", and anything else as "protocol error".
std::string TlsSession::reasonFromQueue(int sslError) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        return text != nullptr ? text : "protocol error";
    }
    return sslError == SSL_ERROR_SYSCALL ? "connection lost" : "protocol error";
}

// Again means the caller must send takeOutput() and feed more input, then call again. Once
// established it answers Done without touching OpenSSL.
TlsSession::Step TlsSession::handshake() {
    if (m_established) {
        return Step::Done;
    }
    ERR_clear_error();
    int rc = SSL_do_handshake(m_h->ssl);
    if (rc == 1) {
        m_established = true;
        return Step::Done;
    }
    int err = SSL_get_error(m_h->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return Step::Again;
    }
    fail(reasonFromQueue(err));
    return Step::Failed;
}

// True only when the server accepted the session offered in start().
bool TlsSession::resumed() const {
    return m_h->ssl != nullptr && SSL_session_reused(m_h->ssl) == 1;
}

TlsCertificate TlsSession::peerCertificate() const {
    TlsCertificate peer;
    peer.host = m_host;
    // SSL_get0_peer_certificate adds no reference, so cert is not freed here.
    X509* cert = m_h->ssl != nullptr ? SSL_get0_peer_certificate(m_h->ssl) : nullptr;
    if (cert == nullptr) {
        peer.problem = "the server showed no certificate";
        return peer;
    }
    peer.subject = nameText(X509_get_subject_name(cert));
    peer.issuer = nameText(X509_get_issuer_name(cert));
    peer.validFrom = timeText(X509_get0_notBefore(cert));
    peer.validUntil = timeText(X509_get0_notAfter(cert));
    peer.fingerprint = sha256Text(cert);
    // Each finding once, in the order the checks met them (a self-signed certificate may
    // also be out of date).
    std::vector<std::string> reasons;
    // For example, UNABLE_TO_GET_ISSUER_CERT_LOCALLY followed by UNABLE_TO_VERIFY_LEAF_SIGNATURE
    // both map to "certificate issuer is unknown", which is listed once.
    for (long found : m_problems) {
        std::string reason = verifyReason(found);
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
            reasons.push_back(std::move(reason));
        }
    }
    for (const std::string& reason : reasons) {
        peer.problem += (peer.problem.empty() ? "" : "; ") + reason;
    }
    // A certificate with no fingerprint and no finding still gets a problem, so it is never
    // treated as clean text for trust.
    if (peer.fingerprint.empty() && peer.problem.empty()) {
        peer.problem = "certificate cannot be read";
    }
    return peer;
}

const std::string& TlsSession::familyFingerprint() const {
    // A static empty string lets the reference stay valid for a session with no store.
    static const std::string kNone;
    return m_store ? m_store->trusted : kNone;
}

void TlsSession::trustForFamily(const std::string& fingerprint) {
    // Only the first call in a family sets it; later fingerprints are ignored.
    if (m_store && m_store->trusted.empty()) {
        m_store->trusted = fingerprint;
    }
}

std::int64_t TlsSession::read(void* buf, std::size_t len) {
    // A zero-length read answers 0 without calling OpenSSL, the same as "more ciphertext needed".
    if (len == 0) {
        return 0;
    }
    ERR_clear_error();
    std::size_t got = 0;
    int rc = SSL_read_ex(m_h->ssl, buf, len, &got);
    if (rc == 1) {
        return static_cast<std::int64_t>(got);
    }
    int err = SSL_get_error(m_h->ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        return 0;
    }
    // SSL_ERROR_ZERO_RETURN means the peer's close_notify arrived.
    if (err == SSL_ERROR_ZERO_RETURN) {
        return -1;
    }
    fail(reasonFromQueue(err));
    return -2;
}

bool TlsSession::hasPendingInput() const {
    // SSL_has_pending covers decoded or buffered record bytes; the input BIO covers fed ciphertext
    // not yet processed.
    return m_h->ssl != nullptr && (SSL_has_pending(m_h->ssl) == 1 || BIO_ctrl_pending(m_h->in) > 0);
}

bool TlsSession::write(const void* data, std::size_t len) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Loops until every byte is encrypted. The memory output BIO never refuses data, so each
    // SSL_write_ex call either makes progress or fails.
    while (len > 0) {
        ERR_clear_error();
        std::size_t done = 0;
        if (SSL_write_ex(m_h->ssl, bytes, len, &done) != 1) {
            fail(reasonFromQueue(SSL_get_error(m_h->ssl, 0)));
            return false;
        }
        bytes += done;
        len -= done;
    }
    return true;
}

void TlsSession::shutdown() {
    // Only an established session queues close_notify. The caller must still takeOutput() to send
    // it, and any error it raises is discarded.
    if (m_h->ssl != nullptr && m_established) {
        ERR_clear_error();
        SSL_shutdown(m_h->ssl);
        ERR_clear_error();
    }
}

} // namespace vaultry
