/*
 * Makes and recognises the names the program gives its own files on the server. An upload goes out
 * as "vaultry-upload-" plus sixteen random hex digits plus ".part". An old backup set aside is
 * named "<backup>-previous-" plus the last eight of those digits. isProgramOwnedName accepts
 * either form, so a listing can tell them apart from backups.
 */
#include "storage/upload_temp_name.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>

namespace {
constexpr std::string_view kPrefix = "vaultry-upload-";
constexpr std::string_view kSuffix = ".part";
constexpr std::string_view kAside = "-previous-";
constexpr std::size_t kTag = 8;

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
} // namespace

std::string makeUploadTempName() {
    // Random rather than derived from the backup name: two runs on one account never meet.
    char hex[17];
    // %016llx pads to exactly sixteen digits, so hex[17] holds them plus the terminator and every
    // name has the same length.
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return std::string(kPrefix) + hex + std::string(kSuffix);
}

// Needs at least one character between prefix and suffix, but does not check that they are hex
// digits.
bool isUploadTempName(std::string_view name) {
    return name.size() > kPrefix.size() + kSuffix.size() &&
           name.substr(0, kPrefix.size()) == kPrefix &&
           name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string_view uploadTempTag(std::string_view tempName) {
    if (!isUploadTempName(tempName)) // the prefix alone is longer than the tag
        return tempName;
    // The eight characters just before ".part": "vaultry-upload-0123456789abcdef.part" gives
    // "89abcdef".
    return tempName.substr(tempName.size() - kSuffix.size() - kTag, kTag);
}

std::string asideName(const std::string& backup, std::string_view tempName) {
    return backup + std::string(kAside) + std::string(uploadTempTag(tempName));
}

// "db-previous-89abcdef" gives "db". A name with no base, a different marker, or a tag with
// upper-case or other non-hex characters gives empty.
std::string_view asideBase(std::string_view name) {
    if (name.size() <= kAside.size() + kTag)
        return {};
    const std::string_view tag = name.substr(name.size() - kTag);
    const std::string_view marker = name.substr(name.size() - kTag - kAside.size(), kAside.size());
    if (marker != kAside || !isLowerHex(tag))
        return {};
    return name.substr(0, name.size() - kTag - kAside.size());
}

bool isProgramOwnedName(std::string_view name) {
    return isUploadTempName(name) || !asideBase(name).empty();
}
