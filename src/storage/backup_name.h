#pragma once

#include <string>
#include <string_view>

// The name a typed backup name stands for: trimmed, with ".ulb" added when its file-name part
// (after the last "\", "/" or ":") has no extension. The screen checks and uses this one name.
std::string BackupNameOf(std::string_view typed);

// Whether the server's listing can show the name back. Some servers hide names that begin with
// a dot, and the program keeps such names for its own files on the server (upload_temp_name.h).
bool IsListableBackupName(std::string_view name);
