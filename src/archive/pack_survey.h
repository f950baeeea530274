#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vaultry {

// One file a backup takes from the data folder.
struct SourceItem {
    std::filesystem::path path;
    std::string name; // as stored in the archive, '/'-separated, the file system's own bytes
    bool directory = false;
    unsigned long long size = 0;
    dev_t device = 0; // identify the file, so the check after packing can tell it is the
    ino_t inode = 0;  // same one the entry's name leads back to
};

// What a look through the data folder finds: the files to pack, and everything it holds that
// is not packed, so the user can be told before the backup is sent rather than at restore.
struct PackSurvey {
    std::vector<SourceItem> items;
    std::vector<std::string> links;    // symbolic links: never followed out of the folder
    std::vector<std::string> specials; // pipes, sockets, devices
    std::vector<std::string> folders;  // sub-folders, when folders are not packed
    unsigned long long filesInFolders = 0;
    std::vector<std::string> excluded; // names the exclusion list matched

    bool leftOutAnything() const;
    // Counts and the first few names of each kind, one kind a line; empty when nothing is
    // left out.
    std::string leftOutText() const;
};

struct SurveyRules {
    std::string itemList;
    std::vector<std::string> excludes;
    bool recurse = false;
    bool directoryEntries = false; // recurse only: store folders as entries
    bool directoryNames = true;    // false: store bare file names
    std::filesystem::path target;  // the archive itself is never packed
};

// Looks through the items' folders. False, with the reason in `why`, when a folder cannot be
// read.
bool surveyFolder(const SurveyRules& rules, PackSurvey& survey, std::string& why);

} // namespace vaultry
