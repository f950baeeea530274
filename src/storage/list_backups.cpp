#include "storage/list_backups.h"

#include <cstdio>
#include <fstream>
#include <iterator>

void SetAsciiType(vaultry::TFtpClient& client) {
    client.Binary = false;
    client.TypeSet();
}

std::vector<TUlvoFileInfo> ListBackups(vaultry::TFtpClient& client) {
    SetAsciiType(client);
    client.LocalFileName = "ftpdir.txt";
    // A listing that failed has shown its error box already (storage client). What an earlier
    // run left in the file is not this account's list now: it is neither shown nor counted.
    std::remove("ftpdir.txt");
    if (!client.Dir())
        return {};
    std::ifstream in("ftpdir.txt", std::ios::binary);
    if (!in)
        return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseListing(text, listingTodayNow());
}
