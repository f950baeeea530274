/*
 * Sets the client to ASCII type, then fetches its directory listing into memory under
 * "ftpdir.txt".
 */
#include "storage/list_backups.h"

#include "storage/memory_file.h"

void SetAsciiType(vaultry::TFtpClient& client) {
    client.Binary = false;
    client.TypeSet();
}

std::optional<std::string> FetchListing(vaultry::TFtpClient& client) {
    SetAsciiType(client);
    return fetchIntoMemory(client, &vaultry::TFtpClient::Dir, "ftpdir.txt");
}
