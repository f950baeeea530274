#include "storage/upload_temp_name.h"

#include <QRandomGenerator>

#include <cstdio>

namespace {
constexpr std::string_view kPrefix = ".vaultry-upload-";
}

std::string makeUploadTempName() {
    // Random rather than derived from the backup name: two runs on one account never meet.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return std::string(kPrefix) + hex;
}

bool isUploadTempName(std::string_view name) {
    return name.substr(0, kPrefix.size()) == kPrefix;
}
