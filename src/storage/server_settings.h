#pragma once

#include <string>

// The storage server's address and FTP options from "serv.ini".
struct TServerSettings {
    std::string Port; // decimal port number or service name ("ftp" is 21)
    std::string Host;
    bool Passive = true;
    bool Binary = true;
    int Timeout = 60; // seconds
    // FTPS: "tls" (boolean, default 0) turns on AUTH TLS and TLS data connections; "cafile"
    // (text, default empty: the system's CA store) names the CA certificates to trust. An older
    // file without them means plain FTP, and a fresh file does not list them.
    bool Tls = false;
    std::string CaFile;
};

// Reads section "SERVER" of the file (absent or unreadable values take their defaults). When
// no file exists at iniPath it is created with the five values just read, one "key=value"
// line each after "[SERVER]". A file that lacks some keys is left as it is.
// Throws std::runtime_error("Unable to write to " + iniPath) when the file cannot be created.
TServerSettings LoadServerSettings(const std::string& iniPath);

// "serv.ini" in the executable's directory. When the environment variable VAULTRY_SETTINGS_DIR
// is set (tests, which share one build directory and run in parallel), the file lies in the
// directory it names instead.
std::string ServerSettingsPath();

// The host a fresh settings file names: the service's FTP host, chosen at build time.
std::string DefaultFtpHost();
