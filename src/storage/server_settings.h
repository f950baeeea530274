#pragma once

#include <string>

// The storage server's address and FTP options from "serv.ini".
struct TServerSettings {
    std::string Port; // decimal port number or service name ("ftp" is 21)
    std::string Host;
    bool Passive = true;
    bool Binary = true;
    int Timeout = 60; // seconds
    // Attempts after a transfer breaks (a dropped connection, a transient reply, silence past
    // Timeout) before it is given up; 0 turns retrying off, a negative value counts as 0.
    int Retries = 5;
    int MaxRate = 0; // KiB/s of every transfer; 0 (or less): no cap
    // FTPS: "tls" (boolean, default 0) turns on AUTH TLS and TLS data connections; "cafile"
    // (text, default empty: the system's CA store) names the CA certificates to trust. An older
    // file without them means plain FTP, and a fresh file does not list them.
    bool Tls = false;
    std::string CaFile;
};

// Reads section "SERVER" of the file (absent or unreadable values take their defaults). When
// no file exists at iniPath it is created with the six values just read, one "key=value"
// line each after "[SERVER]". A file that lacks some keys is left as it is.
// Throws std::runtime_error("Unable to write to " + iniPath) when the file cannot be created.
TServerSettings LoadServerSettings(const std::string& iniPath);

// Where "serv.ini" lies. When the environment variable VAULTRY_SETTINGS_DIR is set (tests, which
// share one build directory and run in parallel), in the directory it names. Otherwise as
// ServerSettingsPathFor the executable's directory, $XDG_CONFIG_HOME and $HOME.
std::string ServerSettingsPath();

// "serv.ini" beside the program when one is there, or when the program's folder is writable
// and not a system program folder (a copy run from its own folder); otherwise the user's
// "<configHome>/vaultry/serv.ini", configHome defaulting to "<home>/.config" when empty or
// relative (an installed program, whose folder is not the user's to write).
std::string ServerSettingsPathFor(const std::string& programDir, const std::string& configHome,
                                  const std::string& home);

// The host a fresh settings file names: the service's FTP host, chosen at build time.
std::string DefaultFtpHost();
