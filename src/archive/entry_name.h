#pragma once

#include <string>
#include <string_view>

namespace vaultry {

// Whether an archive entry's name may become a path below the destination folder: relative,
// no "." or ".." component, no empty component, no NUL. On refusal `why` says what is wrong.
bool isSafeEntryName(std::string_view name, std::string& why);

} // namespace vaultry
