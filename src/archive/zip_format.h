#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The zip records this program writes and reads: signatures, flags, methods, extra fields and
// the byte offset of every field it touches, all little-endian. The writer builds and patches
// headers with these and the directory reader parses with them, so the two cannot drift apart.
namespace vaultry::zip_format {

constexpr uint32_t Max32 = 0xFFFFFFFFu;
constexpr uint16_t Max16 = 0xFFFF;

// General-purpose flags.
constexpr uint16_t FlagEncrypted = 0x0001;
// The local header holds no CRC or sizes: a data descriptor after the entry's data does.
constexpr uint16_t FlagDataDescriptor = 0x0008;
constexpr uint16_t FlagUtf8 = 0x0800;

// Compression methods; an AES entry names 99 in its headers and the real one in its AES field.
constexpr uint16_t MethodStore = 0;
constexpr uint16_t MethodDeflate = 8;
constexpr uint16_t MethodAes = 99;

// "version made by" of our records: Unix, format 6.3.
constexpr uint16_t MadeByUnix63 = (3 << 8) | 63;
// "version needed to extract".
constexpr uint16_t NeedsDeflate = 20;
constexpr uint16_t NeedsZip64 = 45;
constexpr uint16_t NeedsAes = 51;

// The local header before each entry's data.
namespace local {
constexpr uint32_t Signature = 0x04034b50;
constexpr size_t VersionNeeded = 4;
constexpr size_t Flags = 6;
constexpr size_t Method = 8;
constexpr size_t Time = 10;
constexpr size_t Date = 12;
constexpr size_t Crc = 14; // then the compressed and uncompressed sizes, 4 bytes each
constexpr size_t CompressedSize = 18;
constexpr size_t UncompressedSize = 22;
constexpr size_t NameLength = 26;
constexpr size_t ExtraLength = 28;
constexpr size_t Size = 30; // the name follows, then the extra fields
} // namespace local

// The data descriptor after the data of an entry flagged so: its CRC, then the compressed and
// uncompressed sizes, 8 bytes each when the local header has a Zip64 field, 4 otherwise.
namespace descriptor {
constexpr uint32_t Signature = 0x08074b50;
constexpr size_t Crc = 4;
constexpr size_t CompressedSize = 8;
constexpr size_t Size = 16;
constexpr size_t Zip64Size = 24;
} // namespace descriptor

// A record of the central directory.
namespace central {
constexpr uint32_t Signature = 0x02014b50;
constexpr size_t VersionMadeBy = 4;
constexpr size_t HostSystem = 5; // the high byte of "version made by"
constexpr size_t VersionNeeded = 6;
constexpr size_t Flags = 8;
constexpr size_t Method = 10;
constexpr size_t Time = 12;
constexpr size_t Date = 14;
constexpr size_t Crc = 16;
constexpr size_t CompressedSize = 20;
constexpr size_t UncompressedSize = 24;
constexpr size_t NameLength = 28;
constexpr size_t ExtraLength = 30;
constexpr size_t CommentLength = 32;
constexpr size_t DiskStart = 34;
constexpr size_t InternalAttributes = 36;
constexpr size_t ExternalAttributes = 38;
constexpr size_t LocalHeaderOffset = 42;
constexpr size_t Size = 46; // name, extra fields and comment follow
} // namespace central

// The end of central directory record, last in the file but for its comment.
namespace end {
constexpr uint32_t Signature = 0x06054b50;
constexpr size_t DiskNumber = 4;
constexpr size_t DirectoryDisk = 6;
constexpr size_t EntriesOnDisk = 8;
constexpr size_t Entries = 10;
constexpr size_t DirectorySize = 12;
constexpr size_t DirectoryOffset = 16;
constexpr size_t CommentLength = 20;
constexpr size_t Size = 22;
} // namespace end

// The Zip64 end record, and the locator just before the end record that points to it.
namespace zip64_end {
constexpr uint32_t Signature = 0x06064b50;
constexpr size_t RecordSize = 4; // of what follows this field
constexpr size_t VersionMadeBy = 12;
constexpr size_t VersionNeeded = 14;
constexpr size_t DiskNumber = 16;
constexpr size_t DirectoryDisk = 20;
constexpr size_t EntriesOnDisk = 24;
constexpr size_t Entries = 32;
constexpr size_t DirectorySize = 40;
constexpr size_t DirectoryOffset = 48;
constexpr size_t Size = 56;
} // namespace zip64_end

namespace zip64_locator {
constexpr uint32_t Signature = 0x07064b50;
constexpr size_t EndDisk = 4;
constexpr size_t EndOffset = 8;
constexpr size_t Disks = 16;
constexpr size_t Size = 20;
} // namespace zip64_locator

// Extra fields: a 2-byte id and a 2-byte length, then the data.
namespace extra {
constexpr size_t HeaderSize = 4;
constexpr uint16_t Zip64 = 0x0001;     // 8-byte sizes and offset, only those that overflow
constexpr uint16_t Timestamp = 0x5455; // flags, then the modification time in UTC
constexpr size_t TimestampSize = HeaderSize + 5;
constexpr uint16_t Aes = 0x9901; // WinZip AES
constexpr size_t AesSize = HeaderSize + 7;
// Offsets inside the AES field, from its id.
constexpr size_t AesVersion = 4;  // 1 (AE-1): the CRC is kept; 2 (AE-2): it is not
constexpr size_t AesVendor = 6;   // "AE"
constexpr size_t AesStrength = 8; // 3: AES-256
constexpr size_t AesMethod = 9;   // the method under the encryption
} // namespace extra

inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}
inline uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

inline void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}
inline void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v & Max32));
    put32(s, static_cast<uint32_t>(v >> 32));
}

} // namespace vaultry::zip_format
