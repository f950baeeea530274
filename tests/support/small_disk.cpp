/*
 * Mounts a private tmpfs of fixed size under a temporary folder so tests get real full-disk and
 * read-only conditions. The constructor never throws: without root, without a temporary folder or
 * when mount fails it leaves a skip reason and m_mounted false, and every other method then does
 * nothing or reports failure. The filler sits at the mount root beside the test folder;
 * fillLeaving rewrites it from scratch each call and unfill deletes it. setReadOnly remounts with
 * the same size option, and the destructor detaches the mount.
 */
#include "support/small_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

constexpr const char* kFiller = "filler";

// The size goes into every mount and remount, so a remount keeps the capacity.
std::string sizeOption(std::uint64_t capacity) {
    // mode=0777: a server that runs as its own user (vsftpd) may be pointed at the disk too.
    return "size=" + std::to_string(capacity) + ",mode=0777";
}

} // namespace

SmallDisk::SmallDisk(std::uint64_t capacity) : m_capacity(capacity) {
    if (::geteuid() != 0) {
        m_skipReason = "mounting a small disk (tmpfs) needs root";
        return;
    }
    if (m_base.path().empty()) {
        m_skipReason = "no temporary folder for the small disk";
        return;
    }
    m_mountPoint = m_base.file("disk");
    ::mkdir(m_mountPoint.c_str(), 0755);
    const std::string options = sizeOption(capacity);
    if (::mount("vaultry-small-disk", m_mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        m_skipReason = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
    }
    m_mounted = true;
    m_folder = m_mountPoint + "/folder";
    ::mkdir(m_folder.c_str(), 0777);
    ::chmod(m_folder.c_str(), 0777);
}

SmallDisk::~SmallDisk() {
    if (m_mounted) {
        // Detached, so a file still open in the test cannot keep the mount alive and the
        // temporary folder can go with it.
        ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    }
}

std::string SmallDisk::file(const std::string& name) const {
    return m_folder + "/" + name;
}

// Returns 0 both when not mounted and when statvfs fails, which callers cannot tell from a full
// disk; counts blocks available to unprivileged writers times the fragment size.
std::uint64_t SmallDisk::freeBytes() const {
    struct statvfs st {};
    if (!m_mounted || ::statvfs(m_mountPoint.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::unfill() {
    if (m_mounted) {
        ::unlink((m_mountPoint + "/" + kFiller).c_str());
    }
}

bool SmallDisk::fillLeaving(std::uint64_t bytes) {
    if (!m_mounted) {
        return false;
    }
    // The old filler goes first, so free space is measured without it and a second call can shrink
    // it.
    unfill();
    struct statvfs st {};
    if (::statvfs(m_mountPoint.c_str(), &st) != 0 || st.f_frsize == 0) {
        return false;
    }
    const std::uint64_t block = st.f_frsize;
    // Rounded up to whole blocks: bytes 5000 with 4096-byte blocks gives a target of 8192.
    const std::uint64_t target = (bytes + block - 1) / block * block;
    // When free space is already at or below the target, nothing is written and an empty filler
    // remains.
    std::uint64_t left = freeBytes() > target ? freeBytes() - target : 0;
    const std::string filler = m_mountPoint + "/" + kFiller;
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const std::vector<char> zeros(1 << 20, '\0');
    bool ok = true;
    // Writes 1 MiB of zeros at a time; EINTR is retried, while a zero or failed write (such as a
    // full disk) ends the loop.
    while (ok && left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        const ssize_t written = ::write(fd, zeros.data(), n);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        ok = written > 0;
        if (ok) {
            left -= static_cast<std::uint64_t>(written);
        }
    }
    ok = ::close(fd) == 0 && ok;
    // Succeeds only if close also succeeded and free space really ended up at or below the target.
    return ok && freeBytes() <= target;
}

bool SmallDisk::setReadOnly(bool readOnly) {
    if (!m_mounted) {
        return false;
    }
    const std::string options = sizeOption(m_capacity);
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (readOnly) {
        flags |= MS_RDONLY;
    }
    return ::mount("vaultry-small-disk", m_mountPoint.c_str(), "tmpfs", flags, options.c_str()) ==
           0;
}

} // namespace testing_support
