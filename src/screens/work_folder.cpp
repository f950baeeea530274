#include "screens/work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

TWorkFolder::~TWorkFolder() {
    if (!m_keep)
        finish();
}

void TWorkFolder::finish() {
    if (m_path.empty())
        return;
    for (const std::string& file : m_claimed)
        ::unlink(file.c_str());
    m_claimed.clear();
    // Fails, and so keeps it, when something the program did not name is still inside.
    ::rmdir(m_path.c_str());
    m_path.clear();
}

bool TWorkFolder::ensure(std::string& failure) {
    if (!m_path.empty())
        return true;
    std::string pattern = "vaultry-work-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::error_code ec;
        const std::string here = std::filesystem::current_path(ec).string();
        failure = "Cannot create a working folder in " + here + ": " + std::strerror(errno) + ".";
        return false;
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(pattern, ec);
    // An absolute path: the folder stays the same one if the working directory changes.
    m_path = ec ? pattern : absolute.string();
    return true;
}

std::string TWorkFolder::claim(const std::string& name) {
    std::string file = m_path + "/" + name;
    if (std::find(m_claimed.begin(), m_claimed.end(), file) == m_claimed.end())
        m_claimed.push_back(file);
    return file;
}

void TWorkFolder::release(const std::string& file) {
    const auto it = std::find(m_claimed.begin(), m_claimed.end(), file);
    if (it == m_claimed.end())
        return;
    ::unlink(file.c_str());
    m_claimed.erase(it);
}

bool TWorkFolder::holds(const std::string& name, int& error) {
    // mkstemp's six letters stand for the archive step's own; the folder is ours, so the probe
    // meets no file of anyone else's.
    std::string probe = m_path + "/" + name + ".XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = errno;
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    error = 0;
    return true;
}
