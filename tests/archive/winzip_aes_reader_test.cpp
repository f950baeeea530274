#include "archive/winzip_aes_reader.h"
#include "archive/zip_directory.h"
#include "archive/zip_writer.h"

#include "archive_sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

using namespace archive_test;
using namespace vaultry;

namespace {

const std::string Password = "s3cret pass";

// An archive as the backup writes it: a deflated text, a stored random file, an empty file.
std::string makeArchive(const std::map<std::string, std::string>& files) {
    Sandbox box;
    const fs::path file = box / "a.zip";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    {
        ZipWriter w(fd, 9, Password);
        for (const auto& [name, bytes] : files) {
            EXPECT_TRUE(w.beginFile(name, bytes.size(), 0644, 1700000000)) << w.error();
            EXPECT_TRUE(w.write(bytes.data(), bytes.size())) << w.error();
            EXPECT_TRUE(w.finishFile()) << w.error();
        }
        EXPECT_TRUE(w.close()) << w.error();
    }
    ::close(fd);
    return readFile(file);
}

ZipByteReader readerOf(const std::string& bytes) {
    return [&bytes](uint64_t offset, void* out, size_t n) {
        if (offset > bytes.size() || bytes.size() - offset < n)
            return false;
        std::memcpy(out, bytes.data() + offset, n);
        return true;
    };
}

// Reads one entry to its end; the content, or "error: " and the reader's reason.
std::string readEntry(const std::string& zip, const std::string& name,
                      const std::string& password = Password,
                      InflateAllowance* allowance = nullptr) {
    const ZipByteReader read = readerOf(zip);
    ZipDirectory dir;
    std::string why;
    if (!readZipDirectory(read, zip.size(), dir, why))
        return "error: " + why;
    for (const ZipDirectoryEntry& e : dir.entries) {
        if (e.name != name)
            continue;
        uint64_t offset = 0;
        if (!isOwnWinZipAesEntry(e) || !zipEntryDataOffset(read, dir, e, offset, why))
            return "error: not ours " + why;
        WinZipAesEntryReader reader(read, e, offset, password, allowance);
        std::string out;
        std::vector<char> buffer(3000); // smaller than a block, so reads end mid-block
        for (;;) {
            const long long n = reader.read(buffer.data(), buffer.size());
            if (n < 0)
                return "error: " + reader.error();
            if (n == 0)
                return out;
            out.append(buffer.data(), static_cast<size_t>(n));
        }
    }
    return "error: no entry";
}

// Offset of the central directory record of `name`, and of its entry's local header.
size_t centralRecord(const std::string& zip, const std::string& name) {
    for (size_t at : centralRecordOffsets(zip))
        if (zip.compare(at + 46, name.size(), name) == 0)
            return at;
    ADD_FAILURE() << "no record for " << name;
    return 0;
}

} // namespace

TEST(WinZipAesReader, ReadsEveryKindOfEntryTheBackupWrites) {
    const std::map<std::string, std::string> files = {
        {"text.dbf", textLike(700000, 1)},           // deflated, inflated in one piece
        {"big.dbf", textLike(13 << 20, 6)},          // deflated, past the one-piece limit: streamed
        {"noise.bin", pseudoRandomBytes(300000, 2)}, // stored: it does not compress
        {"empty.dat", ""},
        {"Gr\xc3\xbc\xc3\x9f"
         "e.txt",
         "x"},
    };
    const std::string zip = makeArchive(files);
    for (const auto& [name, bytes] : files) {
        if (bytes.empty())
            continue; // empty files are stored without encryption
        const std::string got = readEntry(zip, name);
        EXPECT_TRUE(got == bytes) << name << ": " << got.substr(0, 80);
    }
}

// Readers on several threads share an allowance for entries inflated in one piece. An entry it
// cannot hold is streamed instead and still reads back whole; what a reader took comes back
// when it ends, or later entries would all be streamed.
TEST(WinZipAesReader, AnEntryTheAllowanceCannotHoldIsStreamedAndTheAllowanceComesBack) {
    const std::string text = textLike(3 << 20, 5);
    const std::string zip = makeArchive({{"text.dbf", text}});
    for (const uint64_t room : {uint64_t{0}, uint64_t{1} << 20, uint64_t{64} << 20}) {
        SCOPED_TRACE(room);
        InflateAllowance allowance(room);
        EXPECT_TRUE(readEntry(zip, "text.dbf", Password, &allowance) == text);
        EXPECT_TRUE(allowance.take(room)) << "not all given back";
        EXPECT_FALSE(allowance.take(1));
    }
}

// Every way the stored bytes can be wrong is caught before the reader reports the end.
TEST(WinZipAesReader, RefusesWhatDoesNotCheckOut) {
    const std::string text = textLike(200000, 3);
    const std::string noise = pseudoRandomBytes(100000, 4);
    const std::string big = textLike(13 << 20, 7); // streamed rather than inflated in one piece
    const std::string zip =
        makeArchive({{"text.dbf", text}, {"noise.bin", noise}, {"big.dbf", big}});
    struct Case {
        const char* what;
        const char* entry;
        std::function<void(std::string&)> damage;
        const char* password;
        const char* expected; // in the error
    };
    auto dataAt = [&](const std::string& z, const char* name) {
        const size_t local = le32(z, centralRecord(z, name) + 42);
        const uint32_t lengths = le32(z, local + 26); // the name's length, then the extra's
        return local + 30 + (lengths & 0xFFFF) + (lengths >> 16);
    };
    auto flip = [](std::string& z, size_t at) { z[at] = static_cast<char>(z[at] ^ 0x04); };
    const Case cases[] = {
        {"wrong password", "text.dbf", [](std::string&) {}, "not it", "Incorrect passphrase"},
        {"deflated data changed", "text.dbf",
         [&](std::string& z) { flip(z, dataAt(z, "text.dbf") + 18 + 5000); }, nullptr, ""},
        {"stored data changed", "noise.bin",
         [&](std::string& z) { flip(z, dataAt(z, "noise.bin") + 18 + 5000); }, nullptr,
         "Authentication code"},
        {"authentication code changed", "noise.bin",
         [&](std::string& z) {
             const size_t rec = centralRecord(z, "noise.bin");
             flip(z, dataAt(z, "noise.bin") + le32(z, rec + 20) - 1);
         },
         nullptr, "Authentication code"},
        {"streamed deflated data changed", "big.dbf",
         [&](std::string& z) { flip(z, dataAt(z, "big.dbf") + 18 + 300000); }, nullptr, ""},
        {"streamed entry's CRC changed", "big.dbf",
         [&](std::string& z) { flip(z, centralRecord(z, "big.dbf") + 16); }, nullptr, "CRC"},
        {"CRC in the directory changed", "text.dbf",
         [&](std::string& z) { flip(z, centralRecord(z, "text.dbf") + 16); }, nullptr, "CRC"},
        {"declared size smaller", "noise.bin",
         [&](std::string& z) { z[centralRecord(z, "noise.bin") + 26] ^= 0x01; }, nullptr,
         "more data"},
        {"archive cut before its directory", "text.dbf",
         [&](std::string& z) { z.resize(dataAt(z, "noise.bin")); }, nullptr, "end of central"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = zip;
        c.damage(damaged);
        const std::string got = readEntry(damaged, c.entry, c.password ? c.password : Password);
        ASSERT_EQ(got.rfind("error: ", 0), 0u) << "read as good";
        EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
}

// A directory that points outside itself or past the data is refused, not followed.
TEST(ZipDirectory, RefusesInconsistentDirectories) {
    const std::string zip = makeArchive({{"a.dbf", textLike(5000, 5)}});
    const size_t end = endRecordOffset(zip);
    ASSERT_NE(end, std::string::npos);
    struct Case {
        const char* what;
        size_t at;
        char value;
    };
    const Case cases[] = {
        {"directory offset moved", end + 16, 1},
        {"directory size grown", end + 12, 0x7f},
        {"entry count above what fits", end + 10, 0x7f},
        {"local header offset past the directory", centralRecord(zip, "a.dbf") + 45, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = zip;
        damaged[c.at] = static_cast<char>(damaged[c.at] ^ c.value);
        const std::string got = readEntry(damaged, "a.dbf");
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << "read as good";
    }
}
