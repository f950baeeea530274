#include "archive/file_descriptor.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace vaultry {

bool FileDescriptor::close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
}

void FileDescriptor::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace {

// Runs `step(done)` until `size` bytes are done; each call returns what it did, as the system
// call does. A call that does nothing (the end of the file) counts as the failure EIO.
template <class Step> bool untilDone(size_t size, Step step) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool readAllAt(int fd, uint64_t offset, void* out, size_t size) {
    auto* p = static_cast<char*>(out);
    return untilDone(size, [&](size_t done) {
        return ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    });
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    return untilDone(size, [&](size_t done) { return ::write(fd, p + done, size - done); });
}

bool writeAllAt(int fd, uint64_t offset, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    return untilDone(size, [&](size_t done) {
        return ::pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
    });
}

} // namespace vaultry
