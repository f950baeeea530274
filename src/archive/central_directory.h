#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaultry {

// One record of a zip archive's central directory, as stored: the name's raw bytes, before
// any character-set or separator conversion a general-purpose reader applies.
struct CentralRecord {
    std::string storedName;
    uint8_t hostSystem = 0; // high byte of "version made by": 0 MS-DOS, 3 Unix, 10 NTFS, ...
    uint16_t flags = 0;
    uint64_t uncompressedSize = 0;
    uint64_t localHeaderOffset = 0;
};

// Reads the central directory of the zip archive open on fd (Zip64 included), through
// readZipDirectory (zip_directory.h), the one reader of zip directories. False, with
// the reason in `why`, when the end records or the directory cannot be found or are broken.
bool readCentralDirectory(int fd, std::vector<CentralRecord>& records, std::string& why);

// The central directory of one archive file, in the order of the entries' local headers:
// the order in which a general-purpose reader (libarchive's seekable zip reader) delivers
// them, so the n-th header it gives is tied to the name as it was stored.
class CentralDirectory {
public:
    bool load(const std::string& zipFile, std::string& why);
    // nullptr past the end.
    const CentralRecord* inReadOrder(size_t index) const;
    size_t size() const { return m_records.size(); }

private:
    std::vector<CentralRecord> m_records;
};

// Whether a header as a general-purpose reader delivers it (its converted name, its size when
// known) can be the entry of this record: a guard that both speak of the same entry.
bool readerAgrees(const CentralRecord& record, const char* readerName, bool sizeKnown,
                  uint64_t size);

// Whether names from this host use '\' as their folder separator: archives made on Windows.
// Everywhere else a backslash is an ordinary character of a file name.
bool hostUsesBackslash(uint8_t hostSystem);

// The path a stored name stands for: '/'-separated, byte for byte otherwise.
std::string entryPathOf(const CentralRecord& record);

} // namespace vaultry
