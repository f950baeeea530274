#pragma once

#include "support/ftp_servers.h"

#include <QByteArray>
#include <QtGlobal>

#include <string>

// serv.ini in a folder of the test's own: test programs share one build folder and run in
// parallel, so VAULTRY_SETTINGS_DIR points the storage client here while the object lives.
class SettingsDir {
public:
    SettingsDir() { qputenv("VAULTRY_SETTINGS_DIR", QByteArray::fromStdString(m_dir.path())); }
    ~SettingsDir() { qunsetenv("VAULTRY_SETTINGS_DIR"); }
    SettingsDir(const SettingsDir&) = delete;
    SettingsDir& operator=(const SettingsDir&) = delete;

    // Retrying is off unless asked for: a failure shows its one message at once, and the
    // attempts after a break have tests of their own (tests/resume).
    void write(int port, int timeoutSeconds = 15, bool passive = true, int retries = 0) {
        testing_support::writeFile(m_dir.file("serv.ini"),
                                   "[SERVER]\nport=" + std::to_string(port) +
                                       "\nhost=127.0.0.1\npassive=" + (passive ? "1" : "0") +
                                       "\nbinary=1\ntimeout=" + std::to_string(timeoutSeconds) +
                                       "\nretries=" + std::to_string(retries) + "\n");
    }

    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    testing_support::TempDir m_dir;
};
