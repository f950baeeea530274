#include "archive/entry_name.h"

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

} // namespace vaultry
