#include "archive/zip_directory.h"

#include <algorithm>
#include <cstring>

namespace vaultry {

namespace {

constexpr uint32_t SigEnd = 0x06054b50;
constexpr uint32_t SigZip64Locator = 0x07064b50;
constexpr uint32_t SigZip64End = 0x06064b50;
constexpr uint32_t SigCentral = 0x02014b50;
constexpr uint32_t SigLocal = 0x04034b50;
constexpr size_t EndSize = 22;
constexpr size_t LocatorSize = 20;
constexpr size_t Zip64EndSize = 56;
constexpr size_t CentralSize = 46;
constexpr size_t LocalSize = 30;
constexpr uint32_t Max32 = 0xFFFFFFFFu;
constexpr uint16_t Max16 = 0xFFFF;

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(get16(p)) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}
uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

bool fail(std::string& why, const char* text) {
    why = text;
    return false;
}

// The extra fields of one directory record: Zip64 sizes and offset, and the AES field.
bool readExtra(const uint8_t* p, size_t n, ZipDirectoryEntry& e, bool needSize, bool needCompressed,
               bool needOffset, std::string& why) {
    bool zip64Seen = false;
    while (n >= 4) {
        const uint16_t id = get16(p);
        const uint16_t len = get16(p + 2);
        if (len > n - 4)
            return fail(why, "an extra field runs past its record");
        const uint8_t* d = p + 4;
        if (id == 0x0001 && !zip64Seen) {
            zip64Seen = true;
            size_t at = 0;
            auto take = [&](uint64_t& v) {
                if (at + 8 > len)
                    return false;
                v = get64(d + at);
                at += 8;
                return true;
            };
            if ((needSize && !take(e.size)) || (needCompressed && !take(e.compressedSize)) ||
                (needOffset && !take(e.localHeaderOffset)))
                return fail(why, "a Zip64 field is too short");
            needSize = needCompressed = needOffset = false;
        } else if (id == 0x9901 && len >= 7) {
            e.aes = true;
            e.aesVersion = get16(d);
            e.aesStrength = d[4];
            e.aesMethod = get16(d + 5);
            if (d[2] != 'A' || d[3] != 'E')
                return fail(why, "an AES field without its vendor mark");
        }
        p += 4 + len;
        n -= 4 + static_cast<size_t>(len);
    }
    if (needSize || needCompressed || needOffset)
        return fail(why, "a Zip64 value is missing");
    return true;
}

// Where the directory lies and how many records it holds, from the end record (and the
// Zip64 end record when there is one).
struct DirectoryPlace {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

bool findDirectory(const ZipByteReader& read, uint64_t fileSize, DirectoryPlace& place,
                   std::string& why) {
    if (fileSize < EndSize)
        return fail(why, "too short for a zip archive");
    // The end record sits in the last 64 KiB + 22 bytes (its comment may be up to 64 KiB).
    const uint64_t tailSize = std::min<uint64_t>(fileSize, EndSize + 0xFFFF);
    std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
    if (!read(fileSize - tailSize, tail.data(), tail.size()))
        return fail(why, "cannot read the end of the archive");
    size_t endAt = tail.size();
    for (size_t i = tail.size() - EndSize + 1; i-- > 0;) {
        if (get32(&tail[i]) == SigEnd && i + EndSize + get16(&tail[i + 20]) <= tail.size()) {
            endAt = i;
            break;
        }
    }
    if (endAt == tail.size())
        return fail(why, "no end of central directory record");
    const uint8_t* end = &tail[endAt];
    const uint64_t endOffset = fileSize - tailSize + endAt;
    if (get16(end + 4) != 0 || get16(end + 6) != 0)
        return fail(why, "a multi-part archive");
    uint64_t count = get16(end + 10);
    uint64_t size = get32(end + 12);
    uint64_t offset = get32(end + 16);
    uint64_t directoryEnd = endOffset;
    if (endOffset >= LocatorSize) {
        uint8_t locator[LocatorSize];
        if (!read(endOffset - LocatorSize, locator, sizeof locator))
            return fail(why, "cannot read the Zip64 locator");
        if (get32(locator) == SigZip64Locator) {
            const uint64_t at = get64(locator + 8);
            uint8_t record[Zip64EndSize];
            if (at > endOffset - LocatorSize || endOffset - LocatorSize - at < Zip64EndSize ||
                !read(at, record, sizeof record) || get32(record) != SigZip64End)
                return fail(why, "a broken Zip64 end record");
            count = get64(record + 32);
            size = get64(record + 40);
            offset = get64(record + 48);
            directoryEnd = at;
        } else if (count == Max16 || size == Max32 || offset == Max32) {
            return fail(why, "a Zip64 archive without its locator");
        }
    }
    if (offset > directoryEnd || size != directoryEnd - offset)
        return fail(why, "the central directory is not where the end record says");
    place = {count, size, offset};
    return true;
}

} // namespace

bool readZipDirectory(const ZipByteReader& read, uint64_t fileSize, ZipDirectory& directory,
                      std::string& why, uint64_t maxDirectoryBytes) {
    directory = {};
    DirectoryPlace place;
    if (!findDirectory(read, fileSize, place, why))
        return false;
    const uint64_t count = place.count, size = place.size, offset = place.offset;
    if (size > maxDirectoryBytes)
        return fail(why, "the central directory is too large");
    if (count > size / CentralSize)
        return fail(why, "more entries than the central directory can hold");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!read(offset, data.data(), data.size()))
        return fail(why, "cannot read the central directory");

    directory.offset = offset;
    directory.entries.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (data.size() - at < CentralSize || get32(&data[at]) != SigCentral)
            return fail(why, "a broken central directory record");
        const uint8_t* r = &data[at];
        ZipDirectoryEntry e;
        e.hostSystem = r[5];
        e.flags = get16(r + 8);
        e.method = get16(r + 10);
        e.crc = get32(r + 16);
        e.compressedSize = get32(r + 20);
        e.size = get32(r + 24);
        const size_t nameLen = get16(r + 28);
        const size_t extraLen = get16(r + 30);
        const size_t commentLen = get16(r + 32);
        e.localHeaderOffset = get32(r + 42);
        if (get16(r + 34) != 0 && get16(r + 34) != Max16)
            return fail(why, "an entry on another part of the archive");
        if (data.size() - at - CentralSize < nameLen + extraLen + commentLen)
            return fail(why, "a central directory record runs past the directory");
        e.name.assign(reinterpret_cast<const char*>(r + CentralSize), nameLen);
        if (!readExtra(r + CentralSize + nameLen, extraLen, e, e.size == Max32,
                       e.compressedSize == Max32, e.localHeaderOffset == Max32, why))
            return false;
        at += CentralSize + nameLen + extraLen + commentLen;
        directory.entries.push_back(std::move(e));
    }
    if (at != data.size())
        return fail(why, "bytes left over in the central directory");
    return true;
}

bool zipEntryDataOffset(const ZipByteReader& read, const ZipDirectory& directory,
                        const ZipDirectoryEntry& entry, uint64_t& dataOffset, std::string& why) {
    uint8_t h[LocalSize];
    if (entry.localHeaderOffset > directory.offset ||
        directory.offset - entry.localHeaderOffset < LocalSize ||
        !read(entry.localHeaderOffset, h, sizeof h) || get32(h) != SigLocal)
        return fail(why, "a broken local header");
    const size_t nameLen = get16(h + 26);
    const size_t extraLen = get16(h + 28);
    const uint64_t start = entry.localHeaderOffset + LocalSize + nameLen + extraLen;
    if (start > directory.offset || directory.offset - start < entry.compressedSize)
        return fail(why, "entry data runs into the central directory");
    if (nameLen != entry.name.size())
        return fail(why, "the local header names another entry");
    std::string name(nameLen, '\0');
    if (!read(entry.localHeaderOffset + LocalSize, name.data(), nameLen) || name != entry.name)
        return fail(why, "the local header names another entry");
    dataOffset = start;
    return true;
}

} // namespace vaultry
