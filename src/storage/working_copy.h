#pragma once

#include <string>
#include <string_view>

// The copies the storage client keeps in the working folder of what the server sent ("ftpdir.txt",
// "limit.txt"). Nothing reads them back: they are there for whoever looks, so a folder that
// refuses them (full, read-only) is said once, in the program's own words, and the work goes on.
class TWorkingCopy {
public:
    // Writes `text` as `name` in the working folder, replacing an earlier copy. False when the
    // folder refused it; then no part of it is left, and `message` holds the one text to show
    // when this is the first refusal since the folder last took a copy (empty otherwise).
    bool write(const std::string& name, std::string_view text, std::string& message);

private:
    bool m_refusing = false; // the last write was refused and has been said
};
