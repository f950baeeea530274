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

// The client posts the OnRequestDone of a synchronous request, so it would run only after the
// call has returned. This runs it now, so that its error box and the request's outcome come
// before whatever the caller does next; ok is passed through.
bool afterRequestDone(vaultry::TFtpClient& client, bool ok);
