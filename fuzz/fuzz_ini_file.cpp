// Settings-file text as an administrator (or a broken disk) may leave it.
#include "storage/ini_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TIniFile ini("fuzz.ini", text);
    for (const char* key : {"port", "host", "passive", "binary", "timeout", "tls", "cafile"}) {
        std::string value = ini.ReadString("SERVER", key, "default");
        if (value.find('\n') != std::string::npos)
            std::abort(); // a value never spans lines
        (void)ini.ReadInteger("server", key, 60);
        (void)ini.ReadBool("Server", key, true);
    }
    // A pin stored into any text reads back as stored.
    const TIniFile pinned("fuzz.ini", iniTextWithValue(text, "TRUST", "host.example", "AB"));
    if (pinned.ReadString("trust", "HOST.example", "") != "AB")
        std::abort();
    int value = 0;
    if (parseIniInteger(text, value) && text.find_first_of("$xX") == std::string::npos) {
        // A decimal that parses is the same number when written back.
        std::string back = std::to_string(value);
        std::string expected = text;
        if (!expected.empty() && expected[0] == '+')
            expected.erase(0, 1);
        while (expected.size() > 1 && expected[0] == '0')
            expected.erase(0, 1);
        if (expected.size() > 2 && expected[0] == '-' && expected[1] == '0')
            return 0; // "-0..." has leading zeros after the sign: not worth normalising
        if (back != expected && !(expected == "-0" && back == "0"))
            std::abort();
    }
    return 0;
}
