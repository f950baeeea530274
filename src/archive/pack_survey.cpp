/*
 * Walks the folders named in the rules and sorts what it finds into items to pack or into the
 * kinds that are left out: links, special files, sub-folders when not recursing, and excluded
 * names. surveyFolder splits each item of the list into a folder and a wildcard, then runs one
 * consider lambda over that folder's entries through eachEntry. A single name set spans every
 * item, so an archive name is taken at most once, and the items are sorted by name at the end.
 * leftOutText turns the left-out lists into short lines through someNames and counted.
 */
#include "archive/pack_survey.h"

#include "archive/wildcard.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vaultry {

namespace {

constexpr size_t NamesShown = 5;

// The copy taken by value is sorted, so the caller's order is untouched; seven names, for example,
// show the first five alphabetically followed by ", ...".
std::string someNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (size_t i = 0; i < names.size() && i < NamesShown; ++i)
        text += (i ? ", " : "") + names[i];
    if (names.size() > NamesShown)
        text += ", ...";
    return text;
}

// Picks the form by count: 1 gives "1 link", while 0 and 3 give "0 links" and "3 links".
std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Files below a sub-folder, links not followed; what cannot be read is not counted.
unsigned long long filesBelow(const fs::path& folder) {
    unsigned long long n = 0;
    std::error_code ec;
    // A failure to open or step the iterator ends the walk early and returns the count so far; it
    // never fails the survey.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_directory(e) && !it->is_symlink(e))
            ++n;
    }
    return n;
}

} // namespace

bool PackSurvey::leftOutAnything() const {
    return !links.empty() || !specials.empty() || !folders.empty() || !excluded.empty();
}

std::string PackSurvey::leftOutText() const {
    std::string text;
    // Only non-empty lists add a line, with a newline before each line but the first, so the text
    // stays empty when nothing is left out.
    auto line = [&](const std::vector<std::string>& names, const std::string& what) {
        if (!names.empty())
            text += (text.empty() ? "" : "\n") + what + ": " + someNames(names);
    };
    line(links, counted(links.size(), "link", "links"));
    line(specials, counted(specials.size(), "special file", "special files"));
    // The folder line also carries the files found below those folders, e.g. "2 sub-folders with
    // 14 files: a, b".
    line(folders, counted(folders.size(), "sub-folder", "sub-folders") + " with " +
                      counted(filesInFolders, "file", "files"));
    line(excluded, counted(excluded.size(), "file", "files") + " of excluded kinds");
    return text;
}

namespace {

// Calls `consider` for each entry of the folder, and of those below it when recursing.
template <typename Consider>
std::error_code eachEntry(const fs::path& folder, bool recurse, Consider&& consider) {
    std::error_code ec;
    if (recurse) {
        // Unlike filesBelow this iterator does not skip folders it may not enter, so an unreadable
        // sub-folder fails the whole survey.
        fs::recursive_directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec))
            consider(*it);
    } else {
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end; it.increment(ec))
            consider(*it);
    }
    return ec;
}

} // namespace

bool surveyFolder(const SurveyRules& rules, PackSurvey& survey, std::string& why) {
    // Starts from an empty survey; on failure the survey keeps whatever was gathered before the
    // error.
    survey = PackSurvey();
    auto excluded = [&](const std::string& fileName) {
        return std::any_of(rules.excludes.begin(), rules.excludes.end(),
                           [&](const std::string& p) { return wildcardMatch(p, fileName); });
    };
    std::set<std::string> names;
    for (const std::string& item : splitItemList(rules.itemList)) {
        size_t slash = item.rfind('/');
        fs::path folder =
            slash == std::string::npos ? fs::path(".") : fs::path(item.substr(0, slash + 1));
        std::string pattern = slash == std::string::npos ? item : item.substr(slash + 1);
        if (pattern.empty())
            pattern = "*.*";

        auto consider = [&](const fs::directory_entry& de) {
            std::error_code e;
            const std::string base = de.path().filename().string();
            // Path from the item's folder in '/' form: with recursion, "docs/a/b.txt" under
            // "docs/" becomes "a/b.txt".
            const std::string relative = de.path().lexically_relative(folder).generic_string();
            struct stat st {};
            // lstat rather than the entry's own type test, so a link is seen as a link and device
            // and inode belong to the entry itself.
            if (::lstat(de.path().c_str(), &st) != 0)
                return; // gone since the folder was listed
            if (S_ISLNK(st.st_mode)) {
                survey.links.push_back(relative);
                return;
            }
            const bool isDir = S_ISDIR(st.st_mode);
            if (!isDir && !S_ISREG(st.st_mode)) {
                survey.specials.push_back(relative);
                return;
            }
            if (isDir && !rules.recurse) {
                survey.folders.push_back(relative);
                survey.filesInFolders += filesBelow(de.path());
                return;
            }
            SourceItem s;
            s.path = de.path();
            s.directory = isDir;
            s.device = st.st_dev;
            s.inode = st.st_ino;
            // With directoryNames off, only the base name is stored, so files from different
            // folders may collide on one name.
            s.name = rules.directoryNames ? relative : base;
            if (isDir) {
                // Folders get this far only when recursing; they become entries only when both
                // flags allow it, and their trailing '/' marks them as folders.
                if (!rules.directoryEntries || !rules.directoryNames)
                    return;
                s.name += '/';
            } else {
                // Pattern and exclusions are tested on the base name alone; a file the pattern
                // misses is dropped without being listed as left out.
                if (!wildcardMatch(pattern, base))
                    return;
                if (excluded(base)) {
                    survey.excluded.push_back(relative);
                    return;
                }
                // When the target cannot be compared, for instance because it does not exist yet,
                // equivalent reports false and the file is kept.
                if (fs::equivalent(s.path, rules.target, e))
                    return; // never pack the archive into itself
                s.size = static_cast<unsigned long long>(st.st_size);
            }
            // With folder names dropped two files may share a name; the first one wins.
            if (names.insert(s.name).second)
                survey.items.push_back(std::move(s));
        };

        // A read error in any item's folder fails the whole survey, even after earlier items
        // succeeded.
        const std::error_code ec = eachEntry(folder, rules.recurse, consider);
        if (ec) {
            why = "Cannot read the folder " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    // Sorted by plain byte comparison of the stored names.
    std::sort(survey.items.begin(), survey.items.end(),
              [](const SourceItem& a, const SourceItem& b) { return a.name < b.name; });
    return true;
}

} // namespace vaultry
