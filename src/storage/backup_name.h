#pragma once

#include <string>
#include <string_view>

// The name a typed backup name stands for: trimmed, with ".ulb" added when its file-name part
// (after the last "\", "/" or ":") has no extension. The screen checks and uses this one name.
std::string BackupNameOf(std::string_view typed);

// Why the name cannot be a backup's, as the end of "Please enter a valid file name: ..."; empty
// when it can. A backup's name must come back in the server's listing (some servers hide names
// that begin with a dot) and must not take a form the program keeps for its own files on the
// server (upload_temp_name.h), which it removes when they are left over.
std::string BackupNameRefusal(std::string_view name);
