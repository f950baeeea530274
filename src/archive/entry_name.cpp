/*
 * Applies the restore's rules to archive entry names. Each name alone must be relative and free of
 * empty, "." and ".." parts. The names together must not clash, and text must be well-formed
 * UTF-8.
 */
#include "archive/entry_name.h"

#include <cstdint>
#include <set>

namespace vaultry {

bool isSafeEntryName(std::string_view name, std::string& why) {
    // Directory entries carry a trailing separator; the name proper is what comes before it.
    if (!name.empty() && name.back() == '/')
        name.remove_suffix(1);
    if (name.empty()) {
        why = "empty name";
        return false;
    }
    if (name.find('\0') != std::string_view::npos) {
        why = "NUL in name";
        return false;
    }
    if (name.front() == '/') {
        why = "absolute path";
        return false;
    }
    // Splitting on '/' makes "a//b" yield an empty part, which is refused; "a/" was already
    // trimmed to "a".
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == ".") {
            why = "empty or \".\" path component";
            return false;
        }
        if (part == "..") {
            why = "\"..\" path component";
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool entriesFitTogether(const std::vector<NamedEntry>& entries, std::string& name,
                        std::string& why) {
    // The views point into the entries, which outlive these sets. A folder listed twice is
    // accepted; only files must be unique.
    std::set<std::string_view> files, folders;
    for (const NamedEntry& e : entries) {
        if (e.directory) {
            folders.insert(e.name);
        } else if (!files.insert(e.name).second) {
            name = e.name;
            why = "it is named twice";
            return false;
        }
    }
    for (const NamedEntry& e : entries) {
        std::string_view path = e.name;
        // Walks up every ancestor of the name: a file "a" together with the entry "a/b" fails at
        // "a".
        for (size_t slash = path.rfind('/'); slash != std::string_view::npos;
             slash = path.rfind('/')) {
            path = path.substr(0, slash);
            if (files.count(path)) {
                name = std::string(path);
                why = "it is both a file and a folder";
                return false;
            }
        }
        // Catches a file and a folder entry of the same name, such as file "a" and folder "a".
        if (!e.directory && folders.count(e.name)) {
            name = e.name;
            why = "it is both a file and a folder";
            return false;
        }
    }
    return true;
}

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t min = 0, cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs `more` continuation bytes after it, so i + more must still lie
        // inside the text.
        if (i + more >= text.size())
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, which
        // is below the two-byte minimum 0x80.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

} // namespace vaultry
