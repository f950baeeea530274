#include "storage/list_backups.h"

#include <fstream>
#include <iterator>

void SetAsciiType(vaultry::TFtpClient& client) {
    client.Binary = false;
    client.TypeSet();
}

std::vector<TUlvoFileInfo> ListBackups(vaultry::TFtpClient& client) {
    SetAsciiType(client);
    client.LocalFileName = "ftpdir.txt";
    // A failed LIST has shown its error box already (storage client); what the file holds
    // then is still the best list there is.
    client.Dir();
    std::ifstream in(client.LocalFileName, std::ios::binary);
    if (!in)
        return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseListing(text, listingTodayNow());
}
