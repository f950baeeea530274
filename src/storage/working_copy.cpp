/*
 * Writes the working-folder copies with plain POSIX calls and removes a partly written file on any
 * failure. One flag makes a run of refusals produce a single message until a write succeeds again.
 */
#include "storage/working_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Writes the whole text; the errno of the first failure, 0 when all went out.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes no bytes is reported as ENOSPC rather than retried, so the loop
        // cannot spin forever.
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace

bool TWorkingCopy::write(const std::string& name, std::string_view text, std::string& message) {
    message.clear();
    int error = 0;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
    } else {
        error = writeAll(fd, text);
        // A close failure counts only when the writes went out, so the first errno is the one
        // reported.
        if (::close(fd) != 0 && error == 0)
            error = errno;
        if (error != 0)
            ::unlink(name.c_str()); // a cut-off copy would pass for the whole reply
    }
    if (error == 0) {
        m_refusing = false;
        return true;
    }
    if (!m_refusing) {
        std::error_code ec;
        // The error_code overload does not throw. When the folder cannot be found, the message
        // names "." instead.
        const std::string folder = std::filesystem::current_path(ec).string();
        message = "Cannot write " + name + " in the working folder " + (ec ? "." : folder) + ": " +
                  std::strerror(error) + ".";
    }
    m_refusing = true;
    return false;
}
