#pragma once

#include <string>
#include <string_view>

// An upload travels under a name of its own until the server lists all of it, so a cut-off
// transfer never carries a backup's name. The name is an ordinary visible one, since servers
// that hide dot files would not list it for the size check; no backup name may take its form
// (IsListableBackupName), so a leftover one is always told apart from a backup.
std::string makeUploadTempName();
bool isUploadTempName(std::string_view name);
