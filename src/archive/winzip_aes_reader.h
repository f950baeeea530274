#pragma once

#include "archive/file_descriptor.h"
#include "archive/inflate_allowance.h"
#include "archive/winzip_aes.h"
#include "archive/zip_directory.h"
#include "base/page_buffer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vaultry {

// The data of one WinZip-AES entry, decrypted with the key schedule made once for the entry
// and inflated as it is read. libarchive's own reader redoes the AES key schedule for every
// 16 bytes, which made a restore spend half its time there.
class WinZipAesEntryReader {
public:
    // Reads through `read`; the entry's stored bytes start at dataOffset. With `allowance`,
    // an entry is inflated in one piece only while the allowance has room for it.
    WinZipAesEntryReader(ZipByteReader read, const ZipDirectoryEntry& entry, uint64_t dataOffset,
                         const std::string& password, InflateAllowance* allowance = nullptr);
    ~WinZipAesEntryReader();
    WinZipAesEntryReader(const WinZipAesEntryReader&) = delete;
    WinZipAesEntryReader& operator=(const WinZipAesEntryReader&) = delete;

    // As archive_read_data: bytes delivered, 0 at the end once the authentication code, the
    // size and (AE-1) the CRC have been checked, or -1 with error(). A wrong password gives
    // an error that says "Incorrect passphrase".
    long long read(char* out, size_t size);
    const std::string& error() const { return m_error; }

private:
    long long failed(const std::string& why);
    bool fill();
    bool inflateWhole();
    bool finish();

    ZipByteReader m_read;
    ZipDirectoryEntry m_entry;
    uint64_t m_next = 0;      // file offset of the next stored byte
    uint64_t m_remaining = 0; // ciphertext bytes not yet read
    std::unique_ptr<WinZipAesDecryptor> m_aes;
    z_stream m_z{};
    bool m_zOpen = false;
    // Entries up to a few MiB are inflated in one call by libdeflate, which is twice as fast
    // as zlib but cannot stream; larger ones stream through zlib so memory stays flat.
    bool m_whole = false;
    InflateAllowance* m_allowance = nullptr;
    uint64_t m_taken = 0; // from m_allowance, given back at the end
    bool m_wholeRead = false;
    PageBuffer m_out;
    size_t m_outSize = 0; // bytes inflated into m_out
    size_t m_outAt = 0;
    bool m_streamEnd = false;
    bool m_done = false;
    uint64_t m_delivered = 0;
    uint32_t m_crc = 0;
    std::vector<uint8_t> m_in;
    size_t m_inAt = 0, m_inEnd = 0; // the decrypted bytes not yet used (stored entries)
    std::string m_error;
};

// The archive's WinZip-AES entries that our own reader can take, found by name. Everything
// else (other methods, key lengths, names it cannot match with certainty) is left to libarchive.
class WinZipAesArchive {
public:
    // Readers from an archive with `allowance` share it (see WinZipAesEntryReader).
    WinZipAesArchive(const std::string& path, const std::string& password,
                     InflateAllowance* allowance = nullptr);
    ~WinZipAesArchive();
    WinZipAesArchive(const WinZipAesArchive&) = delete;
    WinZipAesArchive& operator=(const WinZipAesArchive&) = delete;

    // A reader for the entry of that name (as libarchive gives it) and size, or nullptr.
    std::unique_ptr<WinZipAesEntryReader> open(const std::string& name, unsigned long long size);

private:
    FileDescriptor m_fd;
    std::string m_password;
    InflateAllowance* m_allowance = nullptr;
    ZipDirectory m_directory;
    std::unordered_map<std::string, long> m_byName; // index in the directory; -1: name used twice
    ZipByteReader m_read;
};

// Whether our reader takes an entry of this kind.
bool isOwnWinZipAesEntry(const ZipDirectoryEntry& entry);

} // namespace vaultry
