#pragma once

#include <functional>
#include <string>

// Trust in a TLS server: what it showed of itself once the handshake was over, and the answer
// its connection waits for before a single byte of the application's protocol goes out.
namespace vaultry {

struct TlsCertificate {
    std::string host;    // the name (or dotted address) the connection was made to
    std::string problem; // why the usual checks refuse it ("certificate has expired"); empty
                         // when the chain leads to a trusted CA, names the host and is in date
    std::string subject; // "CN=ftp.example.com,O=Example"
    std::string issuer;
    std::string validFrom; // "2026-03-01 12:00:00 UTC"
    std::string validUntil;
    std::string fingerprint; // SHA-256 of the certificate: 32 upper-case hex pairs joined by ':'
};

struct TlsVerdict {
    bool trusted = false;
    // For a refusal: what the failure says instead of the certificate's problem.
    std::string reason;
};

// Decides on a certificate. It may take its time (ask the user in a dialog): the connection
// waits, reading and sending nothing, until it returns.
using TlsCertificateCheck = std::function<TlsVerdict(const TlsCertificate& peer)>;

// The one form of every TLS failure the user reads: "TLS with HOST failed: REASON".
inline std::string tlsFailureText(const std::string& host, const std::string& reason) {
    return "TLS with " + host + " failed: " + reason;
}

} // namespace vaultry
