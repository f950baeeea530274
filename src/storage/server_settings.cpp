#include "storage/server_settings.h"

#include "build_config.h"
#include "storage/ini_file.h"

#include <QCoreApplication>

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
        // So that an administrator finds every key in it.
        ini.WriteString(Section, "port", settings.Port);
        ini.WriteString(Section, "host", settings.Host);
        ini.WriteBool(Section, "passive", settings.Passive);
        ini.WriteBool(Section, "binary", settings.Binary);
        ini.WriteInteger(Section, "timeout", settings.Timeout);
    }
    return settings;
}

std::string ServerSettingsPath() {
    std::string dir;
    if (const char* override = std::getenv("VAULTRY_SETTINGS_DIR"); override && *override)
        dir = override;
    else
        dir = QCoreApplication::applicationDirPath().toStdString();
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + "serv.ini";
}
