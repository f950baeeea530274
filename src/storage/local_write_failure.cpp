/*
 * Checks a download's local file against the byte count received. It probes the missing length
 * once at the file's end, truncates back and returns the reason, or an empty string when the file
 * is complete.
 */
#include "storage/local_write_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

std::string localWriteFailure(const std::string& path, std::int64_t received) {
    struct stat st {};
    // A missing or non-regular file, or one holding at least the received count, means the local
    // side is not at fault.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= received)
        return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    constexpr std::int64_t kProbe = 64L * 1024;
    // At most 64 KiB is probed: with 1000 bytes on disk and 200000 received, 65536 zeros go to
    // offset 1000.
    const std::vector<char> zeros(
        static_cast<std::size_t>(std::min(received - st.st_size, kProbe)));
    std::string reason;
    const ssize_t n = ::pwrite(fd, zeros.data(), zeros.size(), st.st_size);
    if (n < 0)
        reason = std::strerror(errno);
    else if (static_cast<std::size_t>(n) < zeros.size())
        reason = std::strerror(ENOSPC);
    else // room again by now: the count is all there is to say
        reason = "only " + std::to_string(st.st_size) + " of " + std::to_string(received) +
                 " bytes could be written";
    // The file goes back to what the download left.
    if (::ftruncate(fd, st.st_size) != 0 && reason.empty())
        reason = std::strerror(errno);
    ::close(fd);
    return reason;
}
