#include "storage/server_settings.h"

#include "build_config.h"
#include "storage/ini_file.h"

#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {
const char* const Section = "SERVER";
}

std::string DefaultFtpHost() {
    return VAULTRY_DEFAULT_FTP_HOST;
}

TServerSettings LoadServerSettings(const std::string& iniPath) {
    TIniFile ini(iniPath);
    TServerSettings settings;
    settings.Port = ini.ReadString(Section, "port", "ftp");
    settings.Host = ini.ReadString(Section, "host", DefaultFtpHost());
    settings.Passive = ini.ReadBool(Section, "passive", true);
    settings.Binary = ini.ReadBool(Section, "binary", true);
    settings.Timeout = ini.ReadInteger(Section, "timeout", 60);
    settings.Retries = std::max(0, ini.ReadInteger(Section, "retries", 5));
    settings.Tls = ini.ReadBool(Section, "tls", false);
    settings.CaFile = ini.ReadString(Section, "cafile", "");
    // A relative CA file lies beside the settings file, wherever the program is started from.
    if (!settings.CaFile.empty() && settings.CaFile.front() != '/') {
        const std::filesystem::path dir = std::filesystem::path(iniPath).parent_path();
        if (!dir.empty())
            settings.CaFile = (dir / settings.CaFile).string();
    }

    std::error_code error;
    if (!std::filesystem::exists(iniPath, error)) {
        // The user's configuration folder may not exist yet on a fresh account.
        const std::filesystem::path folder = std::filesystem::path(iniPath).parent_path();
        if (!folder.empty())
            std::filesystem::create_directories(folder, error);
        // So that an administrator finds every key in it.
        ini.WriteString(Section, "port", settings.Port);
        ini.WriteString(Section, "host", settings.Host);
        ini.WriteBool(Section, "passive", settings.Passive);
        ini.WriteBool(Section, "binary", settings.Binary);
        ini.WriteInteger(Section, "timeout", settings.Timeout);
        ini.WriteInteger(Section, "retries", settings.Retries);
    }
    return settings;
}

namespace {

std::string inFolder(std::string dir) {
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "serv.ini";
}

// Folders a package installs programs into: even when root may write there, settings files do
// not belong beside the programs.
bool isSystemProgramFolder(const std::string& dir) {
    for (const char* system : {VAULTRY_INSTALL_BINDIR, "/usr/bin", "/usr/local/bin", "/bin"}) {
        std::error_code ec;
        if (std::filesystem::equivalent(dir, system, ec))
            return true;
    }
    return false;
}

} // namespace

std::string ServerSettingsPathFor(const std::string& programDir, const std::string& configHome,
                                  const std::string& home) {
    std::string beside = inFolder(programDir);
    std::error_code ec;
    if (std::filesystem::exists(beside, ec))
        return beside;
    if (!isSystemProgramFolder(programDir) && ::access(programDir.c_str(), W_OK) == 0)
        return beside;
    // The XDG rule: a relative $XDG_CONFIG_HOME is invalid and is ignored.
    const std::string config =
        !configHome.empty() && configHome.front() == '/' ? configHome : home + "/.config";
    return inFolder(config + "/vaultry");
}

std::string ServerSettingsPath() {
    if (const char* override = std::getenv("VAULTRY_SETTINGS_DIR"); override && *override)
        return inFolder(override);
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    return ServerSettingsPathFor(QCoreApplication::applicationDirPath().toStdString(),
                                 configHome ? configHome : "", home ? home : "");
}
