#pragma once

#include "net/ftp_client.h"

#include <optional>
#include <string>

// LIST of the client's current directory (or of its HostFileName when set, as after a
// transfer) in ASCII type, fetched into memory: the reply's text, or no value when the listing
// failed. The storage client parses it and keeps its copy "ftpdir.txt".
std::optional<std::string> FetchListing(vaultry::TFtpClient& client);

// Binary off, then TYPE (synchronous).
void SetAsciiType(vaultry::TFtpClient& client);
