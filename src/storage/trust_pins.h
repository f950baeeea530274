#pragma once

#include <string>

// The certificates trusted by their fingerprint, host by host: serv.ini's section "TRUST", one
// "host=<SHA-256 of its certificate>" line per host, 64 hex digits (colons between the pairs,
// as `openssl x509 -fingerprint -sha256` prints them, are allowed). It serves the FTP host and
// the login host alike. A certificate that matches its host's pin is trusted, whatever its
// issuer, name or dates; a host with a pin trusts no other certificate.

// What serv.ini holds for a host.
struct TPin {
    bool Found = false;      // the host has a line in [TRUST] (or a pin for this run)
    std::string Fingerprint; // its 64 upper-case hex digits; empty when the line holds no
                             // SHA-256 fingerprint
    std::string Text;        // the line's value as written
};

extern const char* const kTrustSection;

// The pin of `host` in the settings file, or one this run keeps for it.
TPin ReadPin(const std::string& iniPath, const std::string& host);

// Stores the host's pin in the settings file, changing nothing else in it; false with the
// reason when the file cannot be written. The pin then holds for this run only (ReadPin of the
// same file and host finds it).
bool StorePin(const std::string& iniPath, const std::string& host, const std::string& fingerprint,
              std::string& failure);

// "ab:CD:..." or "abcd..." as 64 upper-case hex digits; empty when it is no SHA-256
// fingerprint.
std::string PlainFingerprint(const std::string& text);
// 64 hex digits as 32 pairs joined by ':'.
std::string ColonFingerprint(const std::string& plain);
