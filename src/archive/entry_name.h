#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vaultry {

// Whether an archive entry's name may become a path below the destination folder: relative,
// no "." or ".." component, no empty component, no NUL. On refusal `why` says what is wrong.
bool isSafeEntryName(std::string_view name, std::string& why);

struct NamedEntry {
    std::string name; // '/'-separated, without a trailing separator
    bool directory = false;
};

// Whether a set of entries can all be put in place below one folder: no file named twice
// (one would silently replace the other), and no name used both as a file and as a folder.
// On refusal `name` is the name in question and `why` says what is wrong.
bool entriesFitTogether(const std::vector<NamedEntry>& entries, std::string& name,
                        std::string& why);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF). Names are stored as the raw bytes they have on disk; only names that really are
// UTF-8 may say so in the archive, or readers convert them into something else.
bool isValidUtf8(std::string_view text);

} // namespace vaultry
