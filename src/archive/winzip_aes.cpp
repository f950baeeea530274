#include "archive/winzip_aes.h"

#include <nettle/pbkdf2.h>

#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace vaultry {

WinZipAesEncryptor::WinZipAesEncryptor(const std::string& password, std::string& header) {
    uint8_t salt[SaltSize];
    size_t got = 0;
    while (got < sizeof(salt)) {
        ssize_t n = ::getrandom(salt + got, sizeof(salt) - got, 0);
        if (n <= 0)
            throw std::runtime_error("no random numbers for the archive's salt");
        got += static_cast<size_t>(n);
    }
    uint8_t keys[32 + 32 + VerifierSize];
    pbkdf2_hmac_sha1(password.size(), reinterpret_cast<const uint8_t*>(password.data()), 1000,
                     sizeof(salt), salt, sizeof(keys), keys);
    aes256_set_encrypt_key(&m_aes, keys);
    hmac_sha1_set_key(&m_mac, 32, keys + 32);
    header.assign(reinterpret_cast<const char*>(salt), sizeof(salt));
    header.append(reinterpret_cast<const char*>(keys + 64), VerifierSize);
    std::memset(keys, 0, sizeof(keys));
}

void WinZipAesEncryptor::refill() {
    for (size_t at = 0; at < sizeof(m_stream); at += 16) {
        uint64_t c = ++m_counter;
        for (int i = 0; i < 8; ++i)
            m_stream[at + static_cast<size_t>(i)] = static_cast<uint8_t>(c >> (8 * i));
        std::memset(m_stream + at + 8, 0, 8);
    }
    aes256_encrypt(&m_aes, sizeof(m_stream), m_stream, m_stream);
    m_used = 0;
}

void WinZipAesEncryptor::encrypt(uint8_t* data, size_t size) {
    uint8_t* const start = data;
    const size_t total = size;
    while (size > 0) {
        if (m_used == sizeof(m_stream))
            refill();
        size_t n = std::min(size, sizeof(m_stream) - m_used);
        for (size_t i = 0; i < n; ++i)
            data[i] ^= m_stream[m_used + i];
        m_used += n;
        data += n;
        size -= n;
    }
    hmac_sha1_update(&m_mac, total, start);
}

std::string WinZipAesEncryptor::finish() {
    uint8_t digest[AuthCodeSize];
    hmac_sha1_digest(&m_mac, sizeof(digest), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

} // namespace vaultry
