/*
 * Locates and parses a zip archive's central directory using only a byte-reader callback.
 * findDirectory searches the tail for the end record, follows the Zip64 locator when one precedes
 * it, and checks that the directory ends exactly where the end record begins. readZipDirectory
 * then reads the whole directory in one block and decodes each record, with readExtra filling in
 * Zip64 sizes and the AES field. zipEntryDataOffset later uses the directory's offset to check one
 * entry's local header and find where its data starts.
 */
#include "archive/zip_directory.h"

#include "archive/zip_format.h"

#include <algorithm>
#include <cstring>

namespace vaultry {

using namespace zip_format;

namespace {

// Sets the reason and returns false, so a caller can report and fail in a single return statement.
bool fail(std::string& why, const char* text) {
    why = text;
    return false;
}

// The extra fields of one directory record: Zip64 sizes and offset, and the AES field.
bool readExtra(const uint8_t* p, size_t n, ZipDirectoryEntry& e, bool needSize, bool needCompressed,
               bool needOffset, std::string& why) {
    // Only the first Zip64 field is read; any later one is stepped over like an unknown field.
    bool zip64Seen = false;
    while (n >= extra::HeaderSize) {
        const uint16_t id = get16(p);
        const uint16_t len = get16(p + 2);
        // The loop guarantees n >= HeaderSize, so this subtraction cannot wrap.
        if (len > n - extra::HeaderSize)
            return fail(why, "an extra field runs past its record");
        const uint8_t* d = p + extra::HeaderSize;
        if (id == extra::Zip64 && !zip64Seen) {
            zip64Seen = true;
            size_t at = 0;
            // Zip64 values come in a fixed order (size, compressed size, offset), and only for
            // fields that were 0xFFFFFFFF in the record. If only the offset is needed, it is read
            // from d+0.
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
            // Clearing the needs lets the check after the loop pass once the Zip64 field has
            // supplied them.
            needSize = needCompressed = needOffset = false;
        } else if (id == extra::Aes && len >= extra::AesSize - extra::HeaderSize) {
            e.aes = true;
            e.aesVersion = get16(p + extra::AesVersion);
            e.aesStrength = p[extra::AesStrength];
            e.aesMethod = get16(p + extra::AesMethod);
            if (p[extra::AesVendor] != 'A' || p[extra::AesVendor + 1] != 'E')
                return fail(why, "an AES field without its vendor mark");
        }
        // Trailing bytes shorter than a field header are left unread.
        p += extra::HeaderSize + len;
        n -= extra::HeaderSize + static_cast<size_t>(len);
    }
    // A saturated 32-bit value with no Zip64 field to replace it is refused.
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
    if (fileSize < end::Size)
        return fail(why, "too short for a zip archive");
    // The end record sits in the last 64 KiB + 22 bytes (its comment may be up to 64 KiB).
    const uint64_t tailSize = std::min<uint64_t>(fileSize, end::Size + Max16);
    std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
    if (!read(fileSize - tailSize, tail.data(), tail.size()))
        return fail(why, "cannot read the end of the archive");
    size_t endAt = tail.size();
    // Scans backwards from the last place a whole end record fits. The first match whose comment
    // length stays within the tail wins. For a 100-byte file, the scan starts at i = 78.
    for (size_t i = tail.size() - end::Size + 1; i-- > 0;) {
        if (get32(&tail[i]) == end::Signature &&
            i + end::Size + get16(&tail[i + end::CommentLength]) <= tail.size()) {
            endAt = i;
            break;
        }
    }
    if (endAt == tail.size())
        return fail(why, "no end of central directory record");
    const uint8_t* record = &tail[endAt];
    // This is the end record's absolute position, which becomes the directory's end bound unless a
    // Zip64 end record is found.
    const uint64_t endOffset = fileSize - tailSize + endAt;
    if (get16(record + end::DiskNumber) != 0 || get16(record + end::DirectoryDisk) != 0)
        return fail(why, "a multi-part archive");
    uint64_t count = get16(record + end::Entries);
    uint64_t size = get32(record + end::DirectorySize);
    uint64_t offset = get32(record + end::DirectoryOffset);
    uint64_t directoryEnd = endOffset;
    // The Zip64 locator, when present, sits immediately before the end record.
    if (endOffset >= zip64_locator::Size) {
        const uint64_t locatorAt = endOffset - zip64_locator::Size;
        uint8_t locator[zip64_locator::Size];
        if (!read(locatorAt, locator, sizeof locator))
            return fail(why, "cannot read the Zip64 locator");
        if (get32(locator) == zip64_locator::Signature) {
            const uint64_t at = get64(locator + zip64_locator::EndOffset);
            uint8_t zip64[zip64_end::Size];
            // The Zip64 end record must lie wholly before the locator.
            if (at > locatorAt || locatorAt - at < zip64_end::Size ||
                !read(at, zip64, sizeof zip64) || get32(zip64) != zip64_end::Signature)
                return fail(why, "a broken Zip64 end record");
            count = get64(zip64 + zip64_end::Entries);
            size = get64(zip64 + zip64_end::DirectorySize);
            offset = get64(zip64 + zip64_end::DirectoryOffset);
            directoryEnd = at;
        } else if (count == Max16 || size == Max32 || offset == Max32) {
            return fail(why, "a Zip64 archive without its locator");
        }
    }
    // The directory must end exactly where the (Zip64) end record starts, with no gap and no
    // overlap.
    if (offset > directoryEnd || size != directoryEnd - offset)
        return fail(why, "the central directory is not where the end record says");
    place = {count, size, offset};
    return true;
}

} // namespace

bool readZipDirectory(const ZipByteReader& read, uint64_t fileSize, ZipDirectory& directory,
                      std::string& why, uint64_t maxDirectoryBytes) {
    // The output is cleared first, so a failure leaves it empty.
    directory = {};
    DirectoryPlace place;
    if (!findDirectory(read, fileSize, place, why))
        return false;
    const uint64_t count = place.count, size = place.size, offset = place.offset;
    // The size is checked before anything is allocated, so a forged size cannot force a huge
    // buffer.
    if (size > maxDirectoryBytes)
        return fail(why, "the central directory is too large");
    // Every record takes at least central::Size bytes, which bounds count before it is used to
    // reserve space.
    if (count > size / central::Size)
        return fail(why, "more entries than the central directory can hold");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!read(offset, data.data(), data.size()))
        return fail(why, "cannot read the central directory");

    directory.offset = offset;
    directory.entries.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // at never passes data.size(), because of the length check below, so this subtraction
        // cannot wrap.
        if (data.size() - at < central::Size || get32(&data[at]) != central::Signature)
            return fail(why, "a broken central directory record");
        const uint8_t* r = &data[at];
        ZipDirectoryEntry e;
        e.hostSystem = r[central::HostSystem];
        e.flags = get16(r + central::Flags);
        e.method = get16(r + central::Method);
        e.crc = get32(r + central::Crc);
        e.compressedSize = get32(r + central::CompressedSize);
        e.size = get32(r + central::UncompressedSize);
        const size_t nameLen = get16(r + central::NameLength);
        const size_t extraLen = get16(r + central::ExtraLength);
        const size_t commentLen = get16(r + central::CommentLength);
        e.localHeaderOffset = get32(r + central::LocalHeaderOffset);
        const uint16_t disk = get16(r + central::DiskStart);
        // 0xFFFF is accepted as the Zip64 placeholder for the disk number; any other non-zero disk
        // is refused.
        if (disk != 0 && disk != Max16)
            return fail(why, "an entry on another part of the archive");
        if (data.size() - at - central::Size < nameLen + extraLen + commentLen)
            return fail(why, "a central directory record runs past the directory");
        e.name.assign(reinterpret_cast<const char*>(r + central::Size), nameLen);
        // Each field that holds 0xFFFFFFFF asks readExtra for its 64-bit value.
        if (!readExtra(r + central::Size + nameLen, extraLen, e, e.size == Max32,
                       e.compressedSize == Max32, e.localHeaderOffset == Max32, why))
            return false;
        at += central::Size + nameLen + extraLen + commentLen;
        directory.entries.push_back(std::move(e));
    }
    // The records must fill the directory exactly.
    if (at != data.size())
        return fail(why, "bytes left over in the central directory");
    return true;
}

bool zipEntryDataOffset(const ZipByteReader& read, const ZipDirectory& directory,
                        const ZipDirectoryEntry& entry, uint64_t& dataOffset, std::string& why) {
    uint8_t h[local::Size];
    // The local header must fit wholly before the central directory.
    if (entry.localHeaderOffset > directory.offset ||
        directory.offset - entry.localHeaderOffset < local::Size ||
        !read(entry.localHeaderOffset, h, sizeof h) || get32(h) != local::Signature)
        return fail(why, "a broken local header");
    const size_t nameLen = get16(h + local::NameLength);
    const size_t extraLen = get16(h + local::ExtraLength);
    const uint64_t start = entry.localHeaderOffset + local::Size + nameLen + extraLen;
    // The stored bytes must end at or before the directory's start. The subtraction is safe
    // because start <= offset has been checked first.
    if (start > directory.offset || directory.offset - start < entry.compressedSize)
        return fail(why, "entry data runs into the central directory");
    // The lengths are compared before the local name is read, which avoids a read when they
    // differ.
    if (nameLen != entry.name.size())
        return fail(why, "the local header names another entry");
    std::string name(nameLen, '\0');
    // The local header's name must match the directory's name byte for byte.
    if (!read(entry.localHeaderOffset + local::Size, name.data(), nameLen) || name != entry.name)
        return fail(why, "the local header names another entry");
    dataOffset = start;
    return true;
}

} // namespace vaultry
