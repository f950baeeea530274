// Feeds arbitrary bytes to our own zip directory reader and WinZip-AES entry reader, the path
// a restore takes for encrypted entries. Input that starts with "PK" is the archive itself;
// any other input patches an encrypted archive made here ((offset low, offset high, xor)
// triples, then an odd final byte cuts it), so that the password check passes and the
// decryption, inflation and the checks after them are reached. Whatever the bytes, reading
// never runs past the archive, never delivers more than an entry declares, and ends.
#include "archive/winzip_aes_reader.h"
#include "archive/zip_directory.h"
#include "archive/zip_writer.h"

#include "archive_mutation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static std::string makeSeed() {
    char path[] = "/tmp/fuzz-zip-directory-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0)
        std::abort();
    ::unlink(path);
    {
        vaultry::ZipWriter w(fd, 9, "fuzz");
        std::string text, noise;
        for (int i = 0; i < 300; ++i)
            text += "line " + std::to_string(i * 7919 % 1000) + " of the data file\n";
        for (unsigned i = 0; i < 2000; ++i)
            noise += static_cast<char>((i * 2654435761u) >> 13);
        w.beginFile("a.dbf", text.size(), 0644, 1700000000);
        w.write(text.data(), text.size());
        w.finishFile();
        w.beginFile("noise.bin", noise.size(), 0644, 1700000000);
        w.write(noise.data(), noise.size());
        w.finishFile();
        if (!w.close())
            std::abort();
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != size)
        std::abort();
    ::close(fd);
    return bytes;
}

static std::string archiveFrom(const uint8_t* data, size_t size) {
    static const std::string seed = makeSeed();
    return archiveFromInput(data, size, seed, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes = archiveFrom(data, size);
    vaultry::ZipByteReader read = [&bytes](uint64_t offset, void* out, size_t n) {
        if (offset > bytes.size() || bytes.size() - offset < n)
            return false;
        std::memcpy(out, bytes.data() + offset, n);
        return true;
    };
    vaultry::ZipDirectory directory;
    std::string why;
    if (!vaultry::readZipDirectory(read, bytes.size(), directory, why, 1 << 20))
        return 0;
    std::vector<char> buffer(4096);
    for (const vaultry::ZipDirectoryEntry& e : directory.entries) {
        uint64_t offset = 0;
        if (!vaultry::isOwnWinZipAesEntry(e) ||
            !vaultry::zipEntryDataOffset(read, directory, e, offset, why))
            continue;
        vaultry::WinZipAesEntryReader reader(read, e, offset, "fuzz");
        uint64_t delivered = 0;
        for (;;) {
            const long long n = reader.read(buffer.data(), buffer.size());
            if (n < 0)
                break;
            if (n == 0) {
                if (delivered != e.size) // a successful read delivers exactly the declared size
                    std::abort();
                break;
            }
            delivered += static_cast<uint64_t>(n);
            if (delivered > e.size)
                std::abort();
        }
    }
    return 0;
}
