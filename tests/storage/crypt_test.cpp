/*
 * Tests TSha1 against fixed digests and against itself fed in pieces, and TCrypt's two operations.
 * Digest trims the password's ends and returns a lowercase SHA-1 hex. Decode undoes a
 * position-keyed shift over a 64-letter alphabet. Digest is also compared with the system's
 * sha1sum, run on a temporary file, so its answers are checked against an outside tool.
 */
#include "storage/crypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Uppercase hex of one whole message through Update, Final and Report kind 0; the other tests use
// it as their reference.
std::string shaHex(const std::string& message) {
    TSha1 sha;
    sha.Update(reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sha.Final();
    std::string out;
    sha.Report(&out, 0);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The digest of `bytes` according to the system's own sha1sum, computed now.
std::string sha1sumOf(const std::string& bytes) {
    char path[] = "/tmp/vaultry-sha1-XXXXXX";
    // mkstemp gives a fresh file name. The descriptor is closed and the file rewritten through a
    // binary stream, so no byte is translated.
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    close(fd);
    {
        std::ofstream file(path, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string command = std::string("/usr/bin/sha1sum ") + path;
    // pclose is the deleter, so the pipe is closed on every path; reset() waits for sha1sum to
    // finish before the file is removed.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string line;
    if (pipe) {
        char chunk[128];
        while (fgets(chunk, sizeof chunk, pipe.get()))
            line += chunk;
    }
    pipe.reset();
    std::filesystem::remove(path);
    // sha1sum prints the digest, then a space and the file name. Any failure leaves a text that is
    // not 40 characters long and trips the size check.
    return line.substr(0, line.find(' '));
}

} // namespace

TEST(Sha1, PublishedVectors) {
    EXPECT_EQ(shaHex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(shaHex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    EXPECT_EQ(shaHex(std::string(1000000, 'a')), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST(Sha1, FeedingInPiecesGivesTheSameDigest) {
    const std::string message(1000, 'q');
    // The piece sizes straddle the 64-byte block, so partial blocks must be carried across Update
    // calls.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        TSha1 sha;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            std::size_t n = std::min(piece, message.size() - at);
            sha.Update(reinterpret_cast<const unsigned char*>(message.data() + at), n);
        }
        sha.Final();
        std::string out;
        sha.Report(&out, 0);
        EXPECT_EQ(out, shaHex(message)) << "pieces of " << piece;
    }
}

TEST(Sha1, ReportKinds) {
    TSha1 sha;
    sha.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    sha.Final();

    std::string decimal;
    // Kind 1 writes each of the 20 digest bytes in decimal, separated by single spaces.
    sha.Report(&decimal, 1);
    EXPECT_EQ(decimal, "169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157");

    // Kind 0 appends to what the string held, while an unknown kind replaces it with the error
    // text.
    std::string appended = "x";
    sha.Report(&appended, 0);
    EXPECT_EQ(appended, "xA9993E364706816ABA3E25717850C26C9CD0D89D");

    for (int kind : {-1, 2, 99}) {
        std::string out = "previous";
        sha.Report(&out, kind);
        EXPECT_EQ(out, "Error: Unknown report type!");
    }
    // A null output pointer is accepted for any kind.
    sha.Report(nullptr, 0);
    sha.Report(nullptr, 7);
}

TEST(Sha1, ResetStartsAFreshMessage) {
    TSha1 sha;
    sha.Update(reinterpret_cast<const unsigned char*>("garbage"), 7);
    sha.Reset();
    sha.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
    sha.Final();
    std::string out;
    sha.Report(&out, 0);
    EXPECT_EQ(out, "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(CryptDigest, MatchesSha1sum) {
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary += static_cast<char>(i);
    std::string big;
    for (int i = 0; i < 10007; ++i)
        big += static_cast<char>('!' + (i * 7919) % 90);
    // Lengths 55 to 65 fall around the point where padding and length no longer fit in one 64-byte
    // block. 119 bytes fill two blocks exactly once padded, and 128 need three.
    const std::string inputs[] = {
        "a",
        "password",
        "Pass Word With Spaces",
        std::string(55, 'x'),
        std::string(56, 'x'),
        std::string(63, 'x'),
        std::string(64, 'x'),
        std::string(65, 'x'),
        std::string(119, 'y'),
        std::string(128, 'z'),
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", // UTF-8 bytes go in as they stand
        binary.substr(33, 200),           // no control characters at the ends
        big,
    };
    TCrypt crypt;
    for (const std::string& input : inputs) {
        std::string expected = sha1sumOf(input);
        ASSERT_EQ(expected.size(), 40u) << "sha1sum did not answer";
        EXPECT_EQ(crypt.Digest(input), expected) << "input of " << input.size() << " bytes";
    }
}

TEST(CryptDigest, TrimsOnlyTheEnds) {
    TCrypt crypt;
    const std::string plain = crypt.Digest("secret");
    // Spaces, tabs, line ends and the other low bytes tried here are trimmed from both ends. Inner
    // spaces and letter case still change the digest.
    for (const char* padded : {" secret", "secret ", "\tsecret\r\n", "\x01\x1f secret \x20"})
        EXPECT_EQ(crypt.Digest(padded), plain) << padded;
    // A trailing NUL byte is trimmed like the other control bytes.
    EXPECT_EQ(crypt.Digest(std::string("secret\0", 7)), plain);
    EXPECT_NE(crypt.Digest("sec ret"), plain);
    EXPECT_NE(crypt.Digest("Secret"), plain);
    EXPECT_NE(crypt.Digest("SECRET"), plain);
}

TEST(CryptDigest, EmptyAndBlankGiveTheEmptyMessageDigest) {
    TCrypt crypt;
    for (const char* blank : {"", " ", "\t\r\n  "})
        EXPECT_EQ(crypt.Digest(blank), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CryptDigest, AlwaysFortyLowercaseHexDigits) {
    TCrypt crypt;
    for (const char* password : {"abc", "x", "The quick brown fox", "\xff\xfe"}) {
        std::string digest = crypt.Digest(password);
        ASSERT_EQ(digest.size(), 40u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    }
    // Digest's hex is the lowercase form of Report's uppercase output for the same message.
    EXPECT_EQ(crypt.Digest("abc"), lower("A9993E364706816ABA3E25717850C26C9CD0D89D"));
}

TEST(CryptDecode, Table) {
    struct Case {
        const char* scrambled;
        const char* plain;
    };
    // Decode reads the first letter as the key and turns each later letter into alphabet index
    // (letter − key − position − 1) mod 64, with position counting from 0. For "!A!" that gives (0
    // − 63 − 0 − 1) mod 64 = 0 and (63 − 63 − 1 − 1) mod 64 = 62.
    const Case cases[] = {
        {"abc", "AA"},
        {"!A!", "A_"},          // wraps below 0 and stays inside the alphabet
        {"A", ""},              // key letter only
        {"  abc \t\r\n", "AA"}, // trimmed first
        {"!A-", "A_"},          // a letter outside the alphabet counts as '!'
        {"-A!", "A_"},          // also as the key letter
        {"", ""},               // nothing to decode
        {"   ", ""},
        {"AB", "A"}, // (1 - 0 - 1) = 0
        {"A!", "_"}, // (63 - 0 - 1) = 62
        {"Aa", "9"}, // (36 - 0 - 1) = 35
    };
    TCrypt crypt;
    for (const Case& c : cases)
        EXPECT_EQ(crypt.Decode(c.scrambled), c.plain) << '"' << c.scrambled << '"';
}

TEST(CryptDecode, UndoesTheScramble) {
    TCrypt crypt;
    const std::string& alphabet = crypt.Alphabet;
    ASSERT_EQ(alphabet.size(), 64u);
    // Scramble every letter of the alphabet under every key and decode it again; the text is
    // long enough for the letter index itself to wrap past 64.
    std::string plain;
    // Stepping by 37, which shares no factor with 64, visits every letter of the alphabet within
    // the 150 letters.
    for (int i = 0; i < 150; ++i)
        plain += alphabet[static_cast<std::size_t>((i * 37) % 64)];
    for (int key = 0; key < 64; ++key) {
        std::string scrambled(1, alphabet[static_cast<std::size_t>(key)]);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            int p = static_cast<int>(alphabet.find(plain[i]));
            // Scrambles with the inverse of Decode's rule: index + key + position + 1, mod 64.
            scrambled +=
                alphabet[static_cast<std::size_t>((p + key + static_cast<int>(i) + 1) % 64)];
        }
        EXPECT_EQ(crypt.Decode(scrambled), plain) << "key " << key;
    }
}
