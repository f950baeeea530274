// Bytes a hostile or broken server may send where the TLS handshake's answer belongs, and
// after it: the session must fail with its one message (naming the host) or go on, never
// crash, and never hand out plaintext before the handshake has ended. A handshake that ends
// shows a certificate that fails the checks: none for fuzz.example leads to a trusted CA.
#include "net/tls_session.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One family for every run, so that the system's CA store is read once.
    static vaultry::TlsSession head;
    static const bool headReady = head.start("fuzz.example", "", nullptr);
    if (!headReady)
        std::abort();
    vaultry::TlsSession tls;
    if (!tls.start("fuzz.example", "", &head))
        std::abort();
    if (tls.handshake() != vaultry::TlsSession::Step::Again)
        std::abort(); // nothing has come back yet
    std::vector<std::uint8_t> out;
    tls.takeOutput(out);
    if (out.empty())
        std::abort(); // the ClientHello
    // The input arrives in pieces of its first byte's size, as a socket may deliver it.
    const std::size_t piece = size > 0 ? (data[0] % 64) + 1 : 1;
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        tls.feed(data + at, n);
        const auto step = tls.handshake();
        tls.takeOutput(out);
        if (step == vaultry::TlsSession::Step::Failed) {
            if (tls.failure().rfind("TLS with fuzz.example failed: ", 0) != 0)
                std::abort();
            return 0;
        }
        if (step == vaultry::TlsSession::Step::Done) {
            // Whatever came, its problem is named (the socket then refuses it or asks).
            if (tls.peerCertificate().problem.empty())
                std::abort();
            char buf[256];
            while (tls.read(buf, sizeof buf) > 0) {
            }
        }
    }
    return 0;
}
