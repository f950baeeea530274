#pragma once

#include <string>
#include <string_view>

// An upload travels under a name of its own until the server lists all of it, so a cut-off
// transfer never carries a backup's name. The name begins with a dot, which no backup name
// may (see backup_name.h), so a leftover one is always told apart from a backup.
std::string makeUploadTempName();
bool isUploadTempName(std::string_view name);
