/*
 * Implements SHA-1 in TSha1 and the login transforms in TCrypt. Update buffers bytes and runs
 * transform on each full 64-byte block; Final pads, adds the bit length, writes the digest and
 * zeroes the state, so Reset must come before hashing another message. Report then formats the
 * digest.
 */
#include "storage/crypt.h"

#include "base/text.h"

#include <cstdio>

namespace {

// bits must lie in 1..31; the callers here pass 1, 5 and 30.
std::uint32_t rol(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

// A plain memset on bytes that are never read again may be dropped by the optimiser.
void wipe(void* p, std::size_t n) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    while (n--)
        *bytes++ = 0;
}

} // namespace

TSha1::TSha1() : m_block(m_workspace) {
    wipe(m_buffer, sizeof m_buffer);
    wipe(m_digest, sizeof m_digest);
    wipe(m_workspace, sizeof m_workspace);
    Reset();
}

TSha1::~TSha1() {
    Reset();
    wipe(m_buffer, sizeof m_buffer);
    wipe(m_digest, sizeof m_digest);
    wipe(m_workspace, sizeof m_workspace);
}

void TSha1::Reset() {
    m_state[0] = 0x67452301u;
    m_state[1] = 0xEFCDAB89u;
    m_state[2] = 0x98BADCFEu;
    m_state[3] = 0x10325476u;
    m_state[4] = 0xC3D2E1F0u;
    m_count[0] = 0;
    m_count[1] = 0;
}

void TSha1::transform(const unsigned char* block) {
    for (std::size_t i = 0; i < 16; ++i)
        m_block[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
                     std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);

    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3], e = m_state[4];
    // The eighty expanded words are kept in a rolling window of sixteen.
    for (int i = 0; i < 80; ++i) {
        std::uint32_t w;
        if (i < 16) {
            w = m_block[i];
        } else {
            // The masks pick the words 3, 8 and 14 back, and i&15 the one 16 back, which this
            // write then replaces.
            w = rol(m_block[(i + 13) & 15] ^ m_block[(i + 8) & 15] ^ m_block[(i + 2) & 15] ^
                        m_block[i & 15],
                    1);
            m_block[i & 15] = w;
        }
        std::uint32_t f, k;
        // Rounds 0–19 choose c or d by b, 40–59 take the majority, and the rest take the parity.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        std::uint32_t t = rol(a, 5) + f + e + k + w;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    a = b = c = d = e = 0;
}

void TSha1::Update(const unsigned char* data, std::size_t length) {
    if (length == 0)
        return;
    // The bytes waiting in m_buffer come from the bit count: after 10 bytes m_count[0] is 80, so
    // used is 10.
    std::size_t used = (m_count[0] >> 3) & 63;
    std::uint32_t lowBits = static_cast<std::uint32_t>(length << 3);
    m_count[0] += lowBits;
    if (m_count[0] < lowBits)
        ++m_count[1];
    // length >> 29 is the part of length × 8 above 32 bits, carried into the high word.
    m_count[1] += static_cast<std::uint32_t>(length >> 29);

    std::size_t i = 0;
    // Example: used 10 and length 60 put 54 bytes into the buffer, transform it, run no whole
    // block, and leave 6 bytes at its start.
    if (used + length >= 64) {
        i = 64 - used;
        for (std::size_t j = 0; j < i; ++j)
            m_buffer[used + j] = data[j];
        transform(m_buffer);
        for (; i + 63 < length; i += 64)
            transform(data + i);
        used = 0;
    }
    for (; i < length; ++i)
        m_buffer[used++] = data[i];
}

void TSha1::Final() {
    unsigned char length[8];
    // The message's bit count, big-endian with the high word first, taken before padding changes
    // m_count.
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(m_count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    const unsigned char pad = 0x80, zero = 0;
    Update(&pad, 1);
    // Masking with 504 keeps the bit count modulo 512 in whole bytes; padding stops 56 bytes into
    // a block, which leaves 8 for the length, so a 3-byte message ends as one block.
    while ((m_count[0] & 504) != 448)
        Update(&zero, 1);
    Update(length, 8);
    for (int i = 0; i < 20; ++i)
        m_digest[i] = static_cast<unsigned char>(m_state[i >> 2] >> ((3 - (i & 3)) * 8));

    wipe(m_buffer, sizeof m_buffer);
    wipe(m_state, sizeof m_state);
    wipe(m_count, sizeof m_count);
    wipe(length, sizeof length);
    transform(m_buffer);
}

void TSha1::Report(std::string* out, int kind) const {
    if (!out)
        return;
    char text[8];
    switch (kind) {
    case 0:
        for (unsigned char byte : m_digest) {
            std::snprintf(text, sizeof text, "%02X", byte);
            *out += text;
        }
        break;
    case 1:
        for (int i = 0; i < 20; ++i) {
            std::snprintf(text, sizeof text, i == 0 ? "%u" : " %u", unsigned(m_digest[i]));
            *out += text;
        }
        break;
    default:
        *out = UnknownReportText;
        break;
    }
}

TCrypt::TCrypt() : Alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz_!") {}

int TCrypt::position(char c) const {
    std::size_t at = Alphabet.find(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

std::string TCrypt::Digest(const std::string& password) const {
    const std::string trimmed = vaultry::trimText(password);
    TSha1 sha;
    sha.Update(reinterpret_cast<const unsigned char*>(trimmed.data()), trimmed.size());
    sha.Final();
    std::string hex;
    sha.Report(&hex, 0);
    // Report writes uppercase, but the login digest is lowercase.
    for (char& c : hex)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return hex;
}

std::string TCrypt::Decode(const std::string& scrambled) const {
    const std::string s = vaultry::trimText(scrambled);
    std::string plain;
    if (s.empty())
        return plain;
    const int key = position(s[0]);
    for (std::size_t t = 1; t < s.size(); ++t) {
        // In C++, % keeps a negative operand's sign, so the line below corrects it. With the key
        // letter at position 1, position 3 at t=1 gives 3-1-1 = 1, 'B'.
        int p = (position(s[t]) - key - static_cast<int>(t % 64)) % 64;
        if (p < 0)
            p += 64;
        plain += Alphabet[static_cast<std::size_t>(p)];
    }
    return plain;
}
