/*
 * Implements WinZip AES-256 for one entry with nettle. PBKDF2-HMAC-SHA1 derives 66 bytes from the
 * password and salt: 32 key AES for a CTR key stream, 32 key HMAC-SHA1, and 2 form the password
 * verifier. The encryptor and decryptor build the key stream and MAC in their constructors and
 * then wipe the derived bytes. Data is then fed in order through encrypt or decrypt, and finish or
 * authentic closes the MAC over the ciphertext.
 */
#include "archive/winzip_aes.h"

#include <nettle/memxor.h>
#include <nettle/pbkdf2.h>

#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace vaultry {

namespace {

// Key, MAC key and verifier from the password and salt.
const uint8_t* deriveKeys(const std::string& password, const uint8_t* salt, uint8_t* keys,
                          size_t size) {
    pbkdf2_hmac_sha1(password.size(), reinterpret_cast<const uint8_t*>(password.data()),
                     winzip_aes::KeyRounds, winzip_aes::SaltSize, salt, size, keys);
    return keys;
}

struct Salt {
    uint8_t bytes[winzip_aes::SaltSize];
    Salt() {
        size_t got = 0;
        while (got < sizeof(bytes)) {
            // getrandom may return fewer bytes than asked, so it is called until the salt is full;
            // any error or zero result throws.
            ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
            if (n <= 0)
                throw std::runtime_error("no random numbers for the archive's salt");
            got += static_cast<size_t>(n);
        }
    }
};

} // namespace

WinZipAesKeyStream::WinZipAesKeyStream(const uint8_t* key) {
    aes256_set_encrypt_key(&m_aes, key);
}

void WinZipAesKeyStream::refill() {
    // Each refill fills 256 16-byte blocks: the counter little-endian in the first 8 bytes, zeros
    // in the rest, starting at 1. Encrypting them gives 4 KiB of key stream.
    for (size_t at = 0; at < sizeof(m_stream); at += 16) {
        uint64_t c = ++m_counter;
        for (int i = 0; i < 8; ++i)
            m_stream[at + static_cast<size_t>(i)] = static_cast<uint8_t>(c >> (8 * i));
        std::memset(m_stream + at + 8, 0, 8);
    }
    aes256_encrypt(&m_aes, sizeof(m_stream), m_stream, m_stream);
    m_used = 0;
}

void WinZipAesKeyStream::apply(uint8_t* data, size_t size) {
    while (size > 0) {
        // m_used starts at the buffer size, so the first call refills; 5000 bytes then use one
        // full buffer and 904 bytes of the next.
        if (m_used == sizeof(m_stream))
            refill();
        size_t n = std::min(size, sizeof(m_stream) - m_used);
        memxor(data, m_stream + m_used, n);
        m_used += n;
        data += n;
        size -= n;
    }
}

WinZipAesEncryptor::WinZipAesEncryptor(const std::string& password, std::string& header)
    : WinZipAesEncryptor(password, Salt().bytes, header) {}

WinZipAesEncryptor::WinZipAesEncryptor(const std::string& password, const uint8_t* salt,
                                       std::string& header)
    : m_stream(deriveKeys(password, salt, m_keys, sizeof(m_keys))) {
    hmac_sha1_set_key(&m_mac, 32, m_keys + 32);
    // The header is 18 bytes: the 16-byte salt, then the 2-byte verifier.
    header.assign(reinterpret_cast<const char*>(salt), SaltSize);
    header.append(reinterpret_cast<const char*>(m_keys + 64), VerifierSize);
    std::memset(m_keys, 0, sizeof(m_keys));
}

void WinZipAesEncryptor::encrypt(uint8_t* data, size_t size) {
    m_stream.apply(data, size);
    // The MAC covers ciphertext, so it is updated after the key stream is applied; decrypt does
    // the reverse.
    hmac_sha1_update(&m_mac, size, data);
}

std::string WinZipAesEncryptor::finish() {
    uint8_t digest[AuthCodeSize];
    hmac_sha1_digest(&m_mac, sizeof(digest), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

WinZipAesDecryptor::WinZipAesDecryptor(const std::string& password, const uint8_t* header)
    : m_stream(deriveKeys(password, header, m_keys, sizeof(m_keys))) {
    hmac_sha1_set_key(&m_mac, 32, m_keys + 32);
    m_passwordMatches =
        std::memcmp(m_keys + 64, header + winzip_aes::SaltSize, winzip_aes::VerifierSize) == 0;
    std::memset(m_keys, 0, sizeof(m_keys));
}

void WinZipAesDecryptor::decrypt(uint8_t* data, size_t size) {
    hmac_sha1_update(&m_mac, size, data);
    m_stream.apply(data, size);
}

void WinZipAesDecryptor::authenticateOnly(const uint8_t* data, size_t size) {
    hmac_sha1_update(&m_mac, size, data);
}

bool WinZipAesDecryptor::authentic(const uint8_t* code) {
    uint8_t digest[winzip_aes::AuthCodeSize];
    hmac_sha1_digest(&m_mac, sizeof(digest), digest);
    uint8_t diff = 0;
    // Every byte is compared before answering, so the time taken does not depend on where the
    // codes differ.
    for (size_t i = 0; i < sizeof(digest); ++i)
        diff |= static_cast<uint8_t>(digest[i] ^ code[i]);
    return diff == 0;
}

} // namespace vaultry
