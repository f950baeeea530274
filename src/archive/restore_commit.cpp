/*
 * FileMoves wraps rename, unlink and mkstemp so that each returns 0 or an errno, and tests can
 * override them. RestoreCommit runs its steps in the order they were added; on the first failure
 * it undoes every step in reverse. The set-aside copies stay until removeSetAside is called.
 */
#include "archive/restore_commit.h"

#include <cerrno>
#include <cstdio>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultry {

int FileMoves::move(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileMoves::remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int FileMoves::makeUnique(std::string& pathTemplate) {
    // mkstemp creates the file so the name is reserved; the rename that follows replaces it with
    // the old target.
    const int fd = ::mkstemp(pathTemplate.data());
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

void RestoreCommit::add(const std::string& temp, const std::string& target) {
    m_steps.push_back({temp, target, {}, false});
}

bool RestoreCommit::run(std::string& failed, int& error, std::vector<std::string>& notRestored) {
    for (Step& s : m_steps) {
        struct stat st {};
        // lstat, so a link standing at the target is moved aside itself rather than followed.
        if (::lstat(s.target.c_str(), &st) == 0) {
            const size_t slash = s.target.rfind('/');
            std::string aside =
                (slash == std::string::npos ? std::string() : s.target.substr(0, slash + 1)) +
                ".vaultry-keep-XXXXXX";
            error = m_moves.makeUnique(aside);
            if (error == 0) {
                error = m_moves.move(s.target, aside);
                if (error != 0)
                    m_moves.remove(aside);
            }
            if (error != 0) {
                failed = s.target;
                rollBack(notRestored);
                return false;
            }
            s.setAside = aside;
        }
        error = m_moves.move(s.temp, s.target);
        if (error != 0) {
            failed = s.target;
            rollBack(notRestored);
            return false;
        }
        s.placed = true;
    }
    return true;
}

void RestoreCommit::rollBack(std::vector<std::string>& notRestored) {
    for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) {
        Step& s = *it;
        // The new file goes back to its temporary name, which the caller removes.
        if (s.placed && m_moves.move(s.target, s.temp) != 0 && s.setAside.empty())
            m_moves.remove(s.target);
        s.placed = false;
        if (!s.setAside.empty()) {
            if (m_moves.move(s.setAside, s.target) != 0)
                notRestored.push_back(s.target + " (its earlier content is in " + s.setAside + ")");
            s.setAside.clear();
        }
    }
}

std::vector<std::string> RestoreCommit::removeSetAside() {
    std::vector<std::string> left;
    for (Step& s : m_steps) {
        if (!s.setAside.empty() && m_moves.remove(s.setAside) != 0)
            left.push_back(s.setAside);
        // Cleared even when the removal fails, so the steps no longer point at copies already
        // handled.
        s.setAside.clear();
    }
    return left;
}

} // namespace vaultry
