#pragma once

#include <string>
#include <string_view>

// The name a typed backup name stands for: trimmed, with ".ulb" added when its file-name part
// (after the last "\", "/" or ":") has no extension. The screen checks and uses this one name.
std::string BackupNameOf(std::string_view typed);

// Whether the name can be a backup's: the server's listing shows it back (some servers hide
// names that begin with a dot), and it is not of the form the program keeps for its own
// uploads in progress (upload_temp_name.h).
bool IsListableBackupName(std::string_view name);
