#include "storage/upload_temp_name.h"

#include <QRandomGenerator>

#include <cstdio>

namespace {
constexpr std::string_view kPrefix = "vaultry-upload-";
constexpr std::string_view kSuffix = ".part";
} // namespace

std::string makeUploadTempName() {
    // Random rather than derived from the backup name: two runs on one account never meet.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return std::string(kPrefix) + hex + std::string(kSuffix);
}

bool isUploadTempName(std::string_view name) {
    return name.size() > kPrefix.size() + kSuffix.size() &&
           name.substr(0, kPrefix.size()) == kPrefix &&
           name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string_view uploadTempTag(std::string_view tempName) {
    constexpr std::size_t kTag = 8;
    if (!isUploadTempName(tempName)) // the prefix alone is longer than the tag
        return tempName;
    return tempName.substr(tempName.size() - kSuffix.size() - kTag, kTag);
}
