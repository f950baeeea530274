/*
 * Gives small FTP replies a home in anonymous memory instead of the working folder. The
 * constructor creates a memfd and keeps its /proc/self/fd path only when that path can be written;
 * text() reads back whatever has been written to it. fetchIntoMemory points the client's
 * LocalFileName at that path for one request, then restores the disk name.
 */
#include "storage/memory_file.h"

#include "net/ftp_client.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

TMemoryFile::TMemoryFile() {
    m_fd = ::memfd_create("vaultry-reply", MFD_CLOEXEC);
    if (m_fd < 0)
        return;
    // Opening this path opens the same memory again, which the FTP client does by name.
    const std::string path = "/proc/self/fd/" + std::to_string(m_fd);
    // An unwritable path leaves m_path empty, so usable() is false and callers fall back to the
    // disk file.
    if (::access(path.c_str(), W_OK) == 0)
        m_path = path;
}

TMemoryFile::~TMemoryFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string TMemoryFile::text() const {
    std::string text;
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || st.st_size <= 0)
        return text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // pread at explicit offsets ignores the descriptor's own position, which the client's writes
    // moved; e.g. a size of 100 read as 60 then 40 ends with done at 100.
    while (done < text.size()) {
        const ssize_t n =
            ::pread(m_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A read error or early end shortens the text to what was actually read.
    text.resize(done);
    return text;
}

std::optional<std::string> fetchIntoMemory(vaultry::TFtpClient& client,
                                           bool (vaultry::TFtpClient::*request)(),
                                           const std::string& diskName) {
    // The memory file is closed when this call returns, so its contents must be copied out before
    // then.
    const TMemoryFile memory;
    client.LocalFileName = memory.usable() ? memory.path() : diskName;
    const bool fetched = (client.*request)();
    // The memory file's path names another file, or none, once it has gone.
    client.LocalFileName = diskName;
    if (!fetched)
        return std::nullopt;
    if (memory.usable())
        return memory.text();
    std::ifstream in(diskName, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
