#include "archive/central_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultry {

namespace {

constexpr uint32_t Max32 = 0xFFFFFFFFu;
constexpr size_t EndRecordSize = 22;
constexpr size_t MaxCommentSize = 0xFFFF;
// A directory larger than this is not one our program would ever have to read.
constexpr uint64_t MaxDirectorySize = 1ull << 30;

uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t le32(const std::string& s, size_t at) {
    return le16(s, at) | (static_cast<uint32_t>(le16(s, at + 2)) << 16);
}
uint64_t le64(const std::string& s, size_t at) {
    return le32(s, at) | (static_cast<uint64_t>(le32(s, at + 4)) << 32);
}

bool readAt(int fd, uint64_t offset, size_t size, std::string& out) {
    out.assign(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool readCentralDirectory(int fd, std::vector<CentralRecord>& records, std::string& why) {
    records.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize < EndRecordSize) {
        why = "too short for a zip archive";
        return false;
    }
    const uint64_t tailSize = std::min<uint64_t>(fileSize, EndRecordSize + MaxCommentSize);
    std::string tail;
    if (!readAt(fd, fileSize - tailSize, static_cast<size_t>(tailSize), tail)) {
        why = "cannot read the end of the archive";
        return false;
    }
    size_t end = std::string::npos;
    for (size_t at = tail.size() - EndRecordSize + 1; at-- > 0;) {
        if (tail.compare(at, 4, "PK\5\6") == 0 &&
            at + EndRecordSize + le16(tail, at + 20) == tail.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) {
        why = "no end of central directory";
        return false;
    }
    uint64_t count = le16(tail, end + 10);
    uint64_t dirSize = le32(tail, end + 12);
    uint64_t dirOffset = le32(tail, end + 16);
    if (count == 0xFFFF || dirSize == Max32 || dirOffset == Max32) {
        const uint64_t endAt = fileSize - tailSize + end;
        std::string locator, end64;
        if (endAt < 20 || !readAt(fd, endAt - 20, 20, locator) ||
            locator.compare(0, 4, "PK\6\7") != 0) {
            why = "no Zip64 end locator";
            return false;
        }
        const uint64_t end64At = le64(locator, 8);
        if (end64At + 56 > endAt || !readAt(fd, end64At, 56, end64) ||
            end64.compare(0, 4, "PK\6\6") != 0) {
            why = "no Zip64 end of central directory";
            return false;
        }
        count = le64(end64, 32);
        dirSize = le64(end64, 40);
        dirOffset = le64(end64, 48);
    }
    if (dirSize > MaxDirectorySize || dirOffset > fileSize || dirSize > fileSize - dirOffset) {
        why = "central directory out of bounds";
        return false;
    }
    std::string dir;
    if (!readAt(fd, dirOffset, static_cast<size_t>(dirSize), dir)) {
        why = "cannot read the central directory";
        return false;
    }
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > dir.size() || dir.compare(at, 4, "PK\1\2") != 0) {
            why = "central directory record broken";
            return false;
        }
        CentralRecord r;
        r.hostSystem = static_cast<uint8_t>(dir[at + 5]);
        r.flags = le16(dir, at + 8);
        r.uncompressedSize = le32(dir, at + 24);
        const uint32_t compressed = le32(dir, at + 20);
        r.localHeaderOffset = le32(dir, at + 42);
        const size_t nameLen = le16(dir, at + 28), extraLen = le16(dir, at + 30),
                     commentLen = le16(dir, at + 32);
        if (at + 46 + nameLen + extraLen + commentLen > dir.size()) {
            why = "central directory record broken";
            return false;
        }
        r.storedName = dir.substr(at + 46, nameLen);
        // Zip64 extra field: only the values whose 32-bit field is saturated, in this order.
        for (size_t x = at + 46 + nameLen; x + 4 <= at + 46 + nameLen + extraLen;) {
            const uint16_t id = le16(dir, x), len = le16(dir, x + 2);
            if (x + 4 + len > at + 46 + nameLen + extraLen)
                break;
            if (id == 0x0001) {
                size_t v = x + 4;
                auto take = [&](uint64_t& field) {
                    if (v + 8 <= x + 4 + len) {
                        field = le64(dir, v);
                        v += 8;
                    }
                };
                uint64_t ignored = 0;
                if (r.uncompressedSize == Max32)
                    take(r.uncompressedSize);
                if (compressed == Max32)
                    take(ignored);
                if (r.localHeaderOffset == Max32)
                    take(r.localHeaderOffset);
            }
            x += 4 + len;
        }
        records.push_back(std::move(r));
        at += 46 + nameLen + extraLen + commentLen;
    }
    return true;
}

bool CentralDirectory::load(const std::string& zipFile, std::string& why) {
    m_records.clear();
    const int fd = ::open(zipFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool ok = readCentralDirectory(fd, m_records, why);
    ::close(fd);
    if (!ok)
        return false;
    std::stable_sort(m_records.begin(), m_records.end(),
                     [](const CentralRecord& a, const CentralRecord& b) {
                         return a.localHeaderOffset < b.localHeaderOffset;
                     });
    for (size_t i = 1; i < m_records.size(); ++i) {
        if (m_records[i].localHeaderOffset == m_records[i - 1].localHeaderOffset) {
            why = "two entries share one local header";
            return false;
        }
    }
    return true;
}

const CentralRecord* CentralDirectory::inReadOrder(size_t index) const {
    return index < m_records.size() ? &m_records[index] : nullptr;
}

bool readerAgrees(const CentralRecord& record, const char* readerName, bool sizeKnown,
                  uint64_t size) {
    if (!readerName || (sizeKnown && size != record.uncompressedSize))
        return false;
    const bool ascii = std::all_of(record.storedName.begin(), record.storedName.end(),
                                   [](char c) { return (c & 0x80) == 0; });
    if (!ascii)
        return true; // the reader converts such names; the size and the order must do
    std::string seen = record.storedName;
    std::replace(seen.begin(), seen.end(), '\\', '/');
    std::string given = readerName;
    std::replace(given.begin(), given.end(), '\\', '/');
    return seen == given;
}

bool hostUsesBackslash(uint8_t hostSystem) {
    // MS-DOS and OS/2 FAT, OS/2 HPFS, Windows NTFS, VFAT.
    return hostSystem == 0 || hostSystem == 6 || hostSystem == 10 || hostSystem == 14;
}

std::string entryPathOf(const CentralRecord& record) {
    std::string path = record.storedName;
    if (hostUsesBackslash(record.hostSystem))
        std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

} // namespace vaultry
