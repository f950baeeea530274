/*
 * Decides whether an archive packed from a folder can be sent again as it is. folderState lstats
 * every entry under the folder, sorts one line per entry and hashes the lines with SHA-256 into a
 * hex digest. TKeptArchive stores that digest in packing() and the archive's own stat text in
 * packed(); reusable() computes both again and returns the path only when both still match.
 */
#include "screens/kept_archive.h"

#include <QCryptographicHash>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What changes when a file is written, replaced, renamed or touched.
std::string stateText(const struct stat& st) {
    // Fields are joined with spaces; an mtime of 10 s and 25 ns reads "10.25".
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

std::optional<std::string> entryState(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stateText(st);
}

} // namespace

std::optional<std::string> folderState(const std::string& folder, const std::string& exclude) {
    struct stat skip {};
    // When `exclude` cannot be stat'ed, nothing is left out.
    const bool skipping = !exclude.empty() && ::stat(exclude.c_str(), &skip) == 0;
    if (!entryState(folder))
        return std::nullopt;
    std::vector<std::string> lines;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::nullopt;
        // Only a directory with the same device and inode is skipped: it adds no line and is not
        // descended into.
        if (skipping && S_ISDIR(st.st_mode) && st.st_dev == skip.st_dev &&
            st.st_ino == skip.st_ino) {
            it.disable_recursion_pending();
            continue;
        }
        // The NUL keeps the path from running into the state text.
        lines.push_back(path + '\0' + stateText(st));
    }
    if (ec)
        return std::nullopt;
    // Sorting makes the digest independent of the iterator's order.
    std::sort(lines.begin(), lines.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const std::string& line : lines)
        hash.addData(QByteArray::fromStdString(line + '\n'));
    return hash.result().toHex().toStdString();
}

void TKeptArchive::packing(const std::string& folder, const std::string& exclude,
                           const std::string& archive) {
    m_archive = archive;
    m_folderState = folderState(folder, exclude);
    // Reset so that reusable() stays empty until packed() records a finished archive.
    m_archiveState.reset();
}

void TKeptArchive::packed() {
    m_archiveState = entryState(m_archive);
}

void TKeptArchive::forget() {
    m_archive.clear();
    m_folderState.reset();
    m_archiveState.reset();
}

std::string TKeptArchive::reusable(const std::string& folder, const std::string& exclude) const {
    // A folder that could not be read at packing time, or an archive that is now missing or
    // changed, fails this test.
    if (!m_folderState || !m_archiveState || entryState(m_archive) != m_archiveState ||
        folderState(folder, exclude) != m_folderState)
        return {};
    return m_archive;
}
