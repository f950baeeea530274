#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// SHA-1 (FIPS 180-1). Every value derived from the message is wiped by Final and on destruction.
class TSha1 {
public:
    TSha1();
    ~TSha1();
    TSha1(const TSha1&) = delete;
    TSha1& operator=(const TSha1&) = delete;

    void Reset();
    void Update(const unsigned char* data, std::size_t length);
    void Final();
    // Kind 0: 40 uppercase hex digits appended to *out. Kind 1: the 20 bytes as decimal numbers
    // separated by single spaces, appended. Any other kind replaces *out with an error text.
    // A null out does nothing.
    void Report(std::string* out, int kind) const;

    static constexpr const char* UnknownReportText = "Error: Unknown report type!";

private:
    void transform(const unsigned char* block);

    std::uint32_t m_state[5];
    std::uint32_t m_count[2]; // bits fed so far: low word, high word
    unsigned char m_buffer[64];
    unsigned char m_digest[20];
    std::uint32_t* m_block; // points at m_workspace
    std::uint32_t m_workspace[16];
};

// The login's two text transforms: the password digest sent to the login script, and the
// descrambling of the FTP credentials it returns.
class TCrypt {
public:
    TCrypt();

    // 40 lowercase hex digits: SHA-1 of the trimmed password.
    std::string Digest(const std::string& password) const;
    // Undoes the key-letter scramble. An input that trims to nothing decodes to empty text.
    std::string Decode(const std::string& scrambled) const;

    const std::string Alphabet;

private:
    int position(char c) const;
};
