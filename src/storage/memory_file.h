#pragma once

#include <optional>
#include <string>

namespace vaultry {
class TFtpClient;
}

// A file that lives in memory only, under a path the FTP client can write to like any local
// file. Small replies (the listing, the limit file) are fetched into one, so a working folder
// that is full or read-only costs only their copies there, never the list or the limit.
class TMemoryFile {
public:
    TMemoryFile();
    ~TMemoryFile();
    TMemoryFile(const TMemoryFile&) = delete;
    TMemoryFile& operator=(const TMemoryFile&) = delete;

    // False when the system offers no such file; the caller then uses a file on disk.
    bool usable() const { return !m_path.empty(); }
    // The path to give the FTP client as its local file.
    const std::string& path() const { return m_path; }
    // Everything written to it so far.
    std::string text() const;

private:
    int m_fd = -1;
    std::string m_path;
};

// Runs `request` of the client (Dir or Get, of its HostFileName) into a memory file and gives
// what arrived, or no value when the request failed. Where the system offers no memory file,
// the reply goes to `diskName` in the working folder as it always did.
std::optional<std::string> fetchIntoMemory(vaultry::TFtpClient& client,
                                           bool (vaultry::TFtpClient::*request)(),
                                           const std::string& diskName);
