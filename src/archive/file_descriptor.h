#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultry {

// An owned file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes and reports whether the close succeeded (a late write error shows up here).
    bool close();
    void reset(int fd = -1);

private:
    int m_fd;
};

// Whole reads and writes: the system calls may do part of the work and be interrupted, and
// these go on until all of it is done. False on failure, with errno set; a read that meets the
// end of the file first is a failure too.
bool readAllAt(int fd, uint64_t offset, void* out, size_t size);
bool writeAll(int fd, const void* data, size_t size);
bool writeAllAt(int fd, uint64_t offset, const void* data, size_t size);

} // namespace vaultry
