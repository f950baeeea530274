#pragma once

#include <string>
#include <string_view>

// An upload travels under a name of its own until the server lists all of it, so a cut-off
// transfer never carries a backup's name. The name is an ordinary visible one, since servers
// that hide dot files would not list it for the size check; no backup name may take its form
// (IsListableBackupName), so a leftover one is always told apart from a backup.
std::string makeUploadTempName();
bool isUploadTempName(std::string_view name);
// Eight hex digits of the upload name's random part, for other names made for the same upload
// (the old backup's name while it is set aside), so they too meet no other file.
std::string_view uploadTempTag(std::string_view tempName);
