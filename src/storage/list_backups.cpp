#include "storage/list_backups.h"

#include <QCoreApplication>
#include <QEvent>

#include <fstream>
#include <iterator>

bool afterRequestDone(vaultry::TFtpClient& client, bool ok) {
    QCoreApplication::sendPostedEvents(&client, QEvent::MetaCall);
    return ok;
}

void SetAsciiType(vaultry::TFtpClient& client) {
    client.Binary = false;
    afterRequestDone(client, client.TypeSet());
}

std::vector<TUlvoFileInfo> ListBackups(vaultry::TFtpClient& client) {
    SetAsciiType(client);
    client.LocalFileName = "ftpdir.txt";
    // A failed LIST has shown its error box already (storage client); what the file holds
    // then is still the best list there is.
    afterRequestDone(client, client.Dir());
    std::ifstream in("ftpdir.txt", std::ios::binary);
    if (!in)
        return {};
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseListing(text, listingTodayNow());
}
