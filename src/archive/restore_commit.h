#pragma once

#include <string>
#include <vector>

namespace vaultry {

// The file operations the commit of a restore makes; tests put a failure in their way.
class FileMoves {
public:
    virtual ~FileMoves() = default;
    // Return 0 or an errno value.
    virtual int move(const std::string& from, const std::string& to);
    virtual int remove(const std::string& path);
    // A fresh, empty file of a unique name from a template ending in XXXXXX; 0 or errno.
    virtual int makeUnique(std::string& pathTemplate);
};

// Puts restored files (already complete under temporary names beside their targets) in place
// as one step. A file about to be replaced is first moved aside under a private name in its
// own folder; if any step fails, everything done so far is undone, so the folder ends as it
// began. The set-aside copies are removed only once every file is in place.
class RestoreCommit {
public:
    explicit RestoreCommit(FileMoves& moves) : m_moves(moves) {}
    RestoreCommit(const RestoreCommit&) = delete;
    RestoreCommit& operator=(const RestoreCommit&) = delete;

    void add(const std::string& temp, const std::string& target);

    // True when every file is in place. On false, `failed` names the target that could not be
    // put in place and `error` the errno; `notRestored` lists targets whose earlier content
    // could not be put back (with where it is kept), normally empty.
    bool run(std::string& failed, int& error, std::vector<std::string>& notRestored);

    // After a successful run: removes the set-aside copies; returns those that stay behind.
    std::vector<std::string> removeSetAside();

private:
    struct Step {
        std::string temp;
        std::string target;
        std::string setAside; // empty when the target did not exist
        bool placed = false;
    };
    void rollBack(std::vector<std::string>& notRestored);

    FileMoves& m_moves;
    std::vector<Step> m_steps;
};

} // namespace vaultry
