#pragma once

#include <nettle/aes.h>
#include <nettle/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vaultry {

// WinZip AES-256 ("AE-x", compression method 99) for one zip entry: the key comes from the
// password and a random salt by PBKDF2-HMAC-SHA1 (KeyRounds rounds); data is encrypted in CTR mode
// with a little-endian counter starting at 1, and authenticated by HMAC-SHA1 over the
// ciphertext, of which the first 10 bytes follow the data.
namespace winzip_aes {
constexpr size_t SaltSize = 16;
constexpr size_t VerifierSize = 2;
constexpr size_t AuthCodeSize = 10;
// PBKDF2 rounds: fixed by the format, so every other tool derives the same key.
constexpr unsigned KeyRounds = 1000;
} // namespace winzip_aes

// The CTR key stream of one entry; the AES key schedule is made once, in the constructor.
class WinZipAesKeyStream {
public:
    explicit WinZipAesKeyStream(const uint8_t* key);
    WinZipAesKeyStream(const WinZipAesKeyStream&) = delete;
    WinZipAesKeyStream& operator=(const WinZipAesKeyStream&) = delete;

    void apply(uint8_t* data, size_t size); // encrypts and decrypts alike

private:
    void refill();

    aes256_ctx m_aes{};
    uint64_t m_counter = 0;
    uint8_t m_stream[4096]{};
    size_t m_used = sizeof(m_stream);
};

class WinZipAesEncryptor {
public:
    static constexpr size_t SaltSize = winzip_aes::SaltSize;
    static constexpr size_t VerifierSize = winzip_aes::VerifierSize;
    static constexpr size_t AuthCodeSize = winzip_aes::AuthCodeSize;

    // Fills `header` with the salt and password verifier that precede the data.
    WinZipAesEncryptor(const std::string& password, std::string& header);
    WinZipAesEncryptor(const WinZipAesEncryptor&) = delete;
    WinZipAesEncryptor& operator=(const WinZipAesEncryptor&) = delete;

    void encrypt(uint8_t* data, size_t size);
    // The authentication code that follows the data.
    std::string finish();

private:
    WinZipAesEncryptor(const std::string& password, const uint8_t* salt, std::string& header);

    uint8_t m_keys[32 + 32 + VerifierSize]{};
    WinZipAesKeyStream m_stream;
    hmac_sha1_ctx m_mac{};
};

class WinZipAesDecryptor {
public:
    // `header` is the salt and the password verifier that precede the data.
    WinZipAesDecryptor(const std::string& password, const uint8_t* header);
    WinZipAesDecryptor(const WinZipAesDecryptor&) = delete;
    WinZipAesDecryptor& operator=(const WinZipAesDecryptor&) = delete;

    // The verifier matched; one wrong password in 65,536 still passes, and is caught by the
    // authentication code.
    bool passwordMatches() const { return m_passwordMatches; }
    void decrypt(uint8_t* data, size_t size);
    // Counts ciphertext that is authenticated but not needed (after the end of the data).
    void authenticateOnly(const uint8_t* data, size_t size);
    // Whether the code that follows the data matches everything passed so far.
    bool authentic(const uint8_t* code);

private:
    uint8_t m_keys[32 + 32 + winzip_aes::VerifierSize]{};
    bool m_passwordMatches = false;
    WinZipAesKeyStream m_stream;
    hmac_sha1_ctx m_mac{};
};

} // namespace vaultry
