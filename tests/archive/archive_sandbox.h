#pragma once

#include "archive/zip_engine.h"
#include "support/work_dir.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace archive_test {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it when the test ends. While it lives
// it is also the current directory, where the restore marker lands.
class Sandbox {
public:
    Sandbox() = default;
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    const fs::path& root() const { return m_root; }
    fs::path operator/(const std::string& name) const { return m_root / name; }

private:
    testing_support::WorkDir m_work;
    fs::path m_root{m_work.path()};
};

void writeFile(const fs::path& path, const std::string& bytes);
std::string readFile(const fs::path& path);
// Every file below dir by '/'-separated relative name, with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir);

// Where the records of a zip archive (its bytes) lie, found as a reader finds them: the end
// record at the end, the Zip64 end record through its locator, then the central directory
// record by record. Never by searching for signatures, which compressed or encrypted data
// holds by chance. A record that is not where the directory says fails the test.
size_t endRecordOffset(const std::string& zip);
std::vector<size_t> centralRecordOffsets(const std::string& zip);
uint16_t le16(const std::string& s, size_t at);
uint32_t le32(const std::string& s, size_t at);

std::string pseudoRandomBytes(size_t size, uint32_t seed);
std::string textLike(size_t size, uint32_t seed);

// A data directory like the host application's: data files of several kinds, files the
// exclusion list leaves out, an empty file, a name outside ASCII and a subfolder. Returns the
// files that belong in the archive.
std::map<std::string, std::string> makeDataFolder(const fs::path& dir);

// What a handler saw: message numbers in order.
struct EngineLog {
    std::vector<int> messages;
    std::vector<std::string> texts;
};

// Packs like the archive window does for a backup (empty password: not encrypted).
void packLikeWindow(TZipCtl& zip, const fs::path& dataDir, const fs::path& zipFile,
                    const std::string& password, EngineLog* log = nullptr);
void unpackLikeWindow(TUnzipCtl& unzip, const fs::path& zipFile, const fs::path& destination,
                      const std::string& password, EngineLog* log = nullptr);

} // namespace archive_test
