#include "storage/trust_pins.h"

#include "base/text.h"
#include "storage/ini_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

const char* const kTrustSection = "TRUST";

namespace {

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Pins that could not be written to their settings file: they hold until the program ends.
// Keyed by the file and the host, as they would have been written.
std::map<std::string, std::string>& pinsForThisRun() {
    static std::map<std::string, std::string> pins;
    return pins;
}

std::string runKey(const std::string& iniPath, const std::string& host) {
    return iniPath + '\n' + lowerCase(host);
}

} // namespace

std::string PlainFingerprint(const std::string& text) {
    std::string plain;
    for (char c : text) {
        if (c == ':')
            continue;
        if (vaultry::hexDigitValue(c) < 0)
            return {};
        plain += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return plain.size() == 64 ? plain : std::string();
}

std::string ColonFingerprint(const std::string& plain) {
    std::string text;
    for (std::size_t i = 0; i < plain.size(); i += 2) {
        if (i > 0)
            text += ':';
        text += plain.substr(i, 2);
    }
    return text;
}

TPin ReadPin(const std::string& iniPath, const std::string& host) {
    TPin pin;
    if (const auto value = TIniFile(iniPath).find(kTrustSection, host)) {
        pin.Found = true;
        pin.Text = *value;
        pin.Fingerprint = PlainFingerprint(*value);
        return pin;
    }
    const auto kept = pinsForThisRun().find(runKey(iniPath, host));
    if (kept != pinsForThisRun().end()) {
        pin.Found = true;
        pin.Text = kept->second;
        pin.Fingerprint = kept->second;
    }
    return pin;
}

bool StorePin(const std::string& iniPath, const std::string& host, const std::string& fingerprint,
              std::string& failure) {
    const std::string plain = PlainFingerprint(fingerprint);
    // The file is changed only where the pin goes: one that cannot be read whole is not
    // written at all, or an administrator's settings would be lost.
    std::error_code error;
    const bool exists = std::filesystem::exists(iniPath, error);
    std::string text;
    bool read = true;
    if (exists) {
        std::ifstream in(iniPath, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        read = in.is_open() && !in.bad();
    }
    if (!read)
        failure = "cannot read " + iniPath + ": " + std::strerror(errno);
    if (read &&
        replaceFileText(iniPath, iniTextWithValue(text, kTrustSection, host, plain), failure))
        return true;
    pinsForThisRun()[runKey(iniPath, host)] = plain;
    return false;
}
