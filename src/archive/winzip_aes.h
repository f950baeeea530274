#pragma once

#include <nettle/aes.h>
#include <nettle/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vaultry {

// WinZip AES-256 ("AE-x", compression method 99) for one zip entry: the key comes from the
// password and a random salt by PBKDF2-HMAC-SHA1 (1000 rounds); data is encrypted in CTR mode
// with a little-endian counter starting at 1, and authenticated by HMAC-SHA1 over the
// ciphertext, of which the first 10 bytes follow the data.
class WinZipAesEncryptor {
public:
    static constexpr size_t SaltSize = 16;
    static constexpr size_t VerifierSize = 2;
    static constexpr size_t AuthCodeSize = 10;

    // Fills `header` with the salt and password verifier that precede the data.
    WinZipAesEncryptor(const std::string& password, std::string& header);
    WinZipAesEncryptor(const WinZipAesEncryptor&) = delete;
    WinZipAesEncryptor& operator=(const WinZipAesEncryptor&) = delete;

    void encrypt(uint8_t* data, size_t size);
    // The authentication code that follows the data.
    std::string finish();

private:
    void refill();

    aes256_ctx m_aes{};
    hmac_sha1_ctx m_mac{};
    uint64_t m_counter = 0;
    uint8_t m_stream[4096]{};
    size_t m_used = sizeof(m_stream);
};

} // namespace vaultry
