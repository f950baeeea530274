#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The central directory of a zip archive, read without libarchive: where each entry's data
// lies and how it is encrypted, so that WinZip-AES entries can be decrypted by our own code.
// Free of Qt and of file handles (bytes come through a reader) so that it can be fuzzed.
namespace vaultry {

// Fills `out` with `size` bytes from `offset`; false when they are not all there.
using ZipByteReader = std::function<bool(uint64_t offset, void* out, size_t size)>;

struct ZipDirectoryEntry {
    std::string name;       // as stored
    uint8_t hostSystem = 0; // high byte of "version made by": 0 MS-DOS, 3 Unix, 10 NTFS, ...
    uint16_t flags = 0;
    uint16_t method = 0; // 99: WinZip AES
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t localHeaderOffset = 0;
    // The WinZip AES extra field (0x9901), when there is one.
    bool aes = false;
    uint16_t aesVersion = 0; // 1: the CRC is kept; 2: it is not
    uint8_t aesStrength = 0; // 3: AES-256
    uint16_t aesMethod = 0;  // under the encryption: 0 stored, 8 deflate
};

struct ZipDirectory {
    std::vector<ZipDirectoryEntry> entries; // in directory order
    uint64_t offset = 0;                    // where the directory starts: no entry data beyond
};

// Reads the end record (Zip64 as well) and the central directory of an archive of fileSize
// bytes. False with the reason on anything inconsistent; a directory larger than
// maxDirectoryBytes is refused rather than held in memory.
bool readZipDirectory(const ZipByteReader& read, uint64_t fileSize, ZipDirectory& directory,
                      std::string& why, uint64_t maxDirectoryBytes = 64ull << 20);

// Where an entry's stored bytes start: after its local header, whose name must be the
// directory's. The bytes must end before the directory.
bool zipEntryDataOffset(const ZipByteReader& read, const ZipDirectory& directory,
                        const ZipDirectoryEntry& entry, uint64_t& dataOffset, std::string& why);

} // namespace vaultry
