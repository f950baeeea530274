#pragma once

#include "net/ftp_client.h"
#include "storage/ulvoutils.h"

#include <vector>

// LIST of the client's current directory (or of its HostFileName when set, as after a
// transfer) into "ftpdir.txt" in ASCII type, parsed; lines that do not parse are left out.
// The outcome of the LIST is not examined: whatever "ftpdir.txt" then holds is parsed, and a
// missing file gives an empty list.
std::vector<TUlvoFileInfo> ListBackups(vaultry::TFtpClient& client);

// Binary off, then TYPE (synchronous).
void SetAsciiType(vaultry::TFtpClient& client);
