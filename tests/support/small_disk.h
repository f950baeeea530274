#pragma once

#include "support/ftp_servers.h"

#include <cstdint>
#include <string>

namespace testing_support {

// A folder on a tmpfs of its own, `capacity` bytes large, so a test can make "the disk is full"
// and "the disk is read-only" happen for real. The tmpfs is mounted here (it needs root) and
// unmounted and removed when the object goes. When it cannot be mounted, skipReason() says why:
//   if (!disk.skipReason().empty()) GTEST_SKIP() << disk.skipReason();
// path() is a folder inside the tmpfs; the filler that fillLeaving() writes lies beside it, so
// the folder itself holds only what the test puts there.
class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t capacity);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& skipReason() const { return m_skipReason; }
    // The folder to use; empty when the disk could not be made.
    const std::string& path() const { return m_folder; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

    // Bytes still free for new data.
    std::uint64_t freeBytes() const;
    // Fills the disk until at most `bytes` (rounded up to the disk's block size) stay free;
    // false when the filler could not be written. Calling it again tops the filler up or trims it.
    bool fillLeaving(std::uint64_t bytes);
    // Removes the filler again.
    void unfill();
    // Remounts the disk read-only (or writable again). Even root cannot write to it then; the
    // remount fails while a file on it is open for writing.
    bool setReadOnly(bool readOnly);

private:
    std::string m_skipReason;
    std::uint64_t m_capacity = 0;
    TempDir m_base;
    std::string m_mountPoint;
    std::string m_folder;
    bool m_mounted = false;
};

} // namespace testing_support
