#pragma once

#include <string>
#include <string_view>

// An upload travels under a name of its own until the server lists all of it, so a cut-off
// transfer never carries a backup's name. The name is an ordinary visible one, since servers
// that hide dot files would not list it for the size check; no backup name may take its form
// (BackupNameRefusal), so a leftover one is always told apart from a backup.
std::string makeUploadTempName();
bool isUploadTempName(std::string_view name);
// Eight hex digits of the upload name's random part, for other names made for the same upload
// (the old backup's name while it is set aside), so they too meet no other file.
std::string_view uploadTempTag(std::string_view tempName);

// Where an old backup waits while the upload that replaces it takes its name:
// "<backup>-previous-<eight hex digits of the upload's tag>".
std::string asideName(const std::string& backup, std::string_view tempName);
// The backup an aside name was made for; empty when `name` is not of that form.
std::string_view asideBase(std::string_view name);

// Names of the program's own making on the server (an upload in progress, an old backup set
// aside): never a backup's, so no backup is ever taken for one and removed.
bool isProgramOwnedName(std::string_view name);
