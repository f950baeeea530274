/*
 * Reads a zip archive's central directory into records that keep each name's raw bytes, and sorts
 * them into local-header order. It also offers the checks that tie a general-purpose reader's
 * headers to those records: readerAgrees for the same entry, and entryPathOf for the path it
 * stands for. load() must succeed before inReadOrder() means anything.
 */
#include "archive/central_directory.h"

#include "archive/file_descriptor.h"
#include "archive/zip_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultry {

namespace {

// A directory larger than this is not one our program would ever have to read.
constexpr uint64_t MaxDirectorySize = 1ull << 30;

} // namespace

// The directory is read by the one zip directory reader; this keeps what names and the read
// order need.
bool readCentralDirectory(int fd, std::vector<CentralRecord>& records, std::string& why) {
    records.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // The directory reader fetches bytes by offset through this, and the file size from fstat lets
    // it look for the end records.
    const ZipByteReader read = [fd](uint64_t offset, void* out, size_t size) {
        return readAllAt(fd, offset, out, size);
    };
    ZipDirectory directory;
    if (!readZipDirectory(read, static_cast<uint64_t>(st.st_size), directory, why,
                          MaxDirectorySize))
        return false;
    records.reserve(directory.entries.size());
    for (ZipDirectoryEntry& e : directory.entries) {
        CentralRecord r;
        // The local directory is discarded once this loop ends, so names are moved into the
        // records rather than copied.
        r.storedName = std::move(e.name);
        r.hostSystem = e.hostSystem;
        r.flags = e.flags;
        r.uncompressedSize = e.size;
        r.localHeaderOffset = e.localHeaderOffset;
        records.push_back(std::move(r));
    }
    return true;
}

bool CentralDirectory::load(const std::string& zipFile, std::string& why) {
    m_records.clear();
    const FileDescriptor fd(::open(zipFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        why = std::strerror(errno);
        return false;
    }
    if (!readCentralDirectory(fd.get(), m_records, why))
        return false;
    std::stable_sort(m_records.begin(), m_records.end(),
                     [](const CentralRecord& a, const CentralRecord& b) {
                         return a.localHeaderOffset < b.localHeaderOffset;
                     });
    for (size_t i = 1; i < m_records.size(); ++i) {
        // Two records at one offset would tie one delivered header to two names, so such an
        // archive is refused; sorting by offset puts these records side by side.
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
    // Backslashes become slashes on both sides, since the reader may have turned them into
    // separators: stored "a\b" agrees with a delivered "a/b".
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
    // Example: stored "a\b" gives "a/b" from host 0 but stays "a\b" from Unix host 3.
    if (hostUsesBackslash(record.hostSystem))
        std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

} // namespace vaultry
