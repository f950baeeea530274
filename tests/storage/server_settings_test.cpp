/*
 * Tests how server settings are loaded from serv.ini, how INI integers are parsed, how a key is
 * written back, and where the settings file is looked for. Each fixture test gets a fresh folder
 * from mkdtemp, which TearDown removes. Loading a missing file writes the defaults into it;
 * loading an existing file only reads it, which most cases check by comparing the file's bytes
 * before and after. The path tests cover the override environment variable and the choice between
 * the program's folder and the user's configuration folder.
 */
#include "storage/ini_file.h"
#include "storage/server_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

class SettingsDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the created
        // folder's name.
        std::string pattern = (fs::temp_directory_path() / "vaultry-settings-XXXXXX").string();
        // mkdtemp returns null on failure, and the fatal assertion then ends SetUp before any path
        // is set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_ini = (m_dir / "serv.ini").string();
    }
    void TearDown() override {
        // Errors are swallowed so that a failed cleanup cannot turn a passing test into a failing
        // one.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Binary mode keeps line endings exactly as given, which the CR LF case and the byte-for-byte
    // comparisons rely on; the temporary stream is flushed and closed at the end of the statement.
    void writeFile(const std::string& text) { std::ofstream(m_ini, std::ios::binary) << text; }
    std::string readFile() const {
        std::ifstream in(m_ini, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path m_dir;
    std::string m_ini;
};

} // namespace

// Seven lines: the section header followed by six keys, in the order shown below.
TEST_F(SettingsDir, MissingFileGivesDefaultsAndIsWrittenWithSevenLines) {
    TServerSettings s = LoadServerSettings(m_ini);
    EXPECT_EQ(s.Port, "ftp");
    EXPECT_EQ(s.Host, DefaultFtpHost());
    EXPECT_TRUE(s.Passive);
    EXPECT_TRUE(s.Binary);
    EXPECT_EQ(s.Timeout, 60);
    EXPECT_EQ(s.Retries, 5);
    EXPECT_EQ(readFile(), "[SERVER]\nport=ftp\nhost=" + DefaultFtpHost() +
                              "\npassive=1\nbinary=1\ntimeout=60\nretries=5\n");

    // The written file reads back to the same values and is left alone the second time.
    const std::string written = readFile();
    // The second load finds the file, so it only reads it; the unchanged bytes show that nothing
    // was appended.
    TServerSettings again = LoadServerSettings(m_ini);
    EXPECT_EQ(again.Port, "ftp");
    EXPECT_EQ(again.Host, DefaultFtpHost());
    EXPECT_EQ(again.Timeout, 60);
    EXPECT_EQ(readFile(), written);
}

TEST_F(SettingsDir, ReadingRules) {
    struct Case {
        const char* name;
        const char* file;
        const char* port;
        const char* host; // nullptr: the default host
        bool passive;
        bool binary;
        int timeout;
    };
    // 0x, 0X and $ all mark hexadecimal, so 0x1E is 1*16 + 14 = 30. A value that does not parse as
    // a whole, such as 30s, or that lies past the int range, such as 99999999999, keeps the
    // default. Empty string values stay empty, while empty numbers keep their default. Section and
    // key names ignore case, the first of two keys or sections wins, and a line starting with ';'
    // is skipped.
    const Case cases[] = {
        {"all set", "[SERVER]\nport=2121\nhost=h.example\npassive=0\nbinary=0\ntimeout=15\n",
         "2121", "h.example", false, false, 15},
        {"empty file", "", "ftp", nullptr, true, true, 60},
        {"section without keys", "[SERVER]\n", "ftp", nullptr, true, true, 60},
        {"empty values", "[SERVER]\nport=\nhost=\npassive=\nbinary=\ntimeout=\n", "", "", true,
         true, 60},
        {"hex 0x", "[SERVER]\ntimeout=0x1E\n", "ftp", nullptr, true, true, 30},
        {"hex 0X", "[SERVER]\ntimeout=0X1e\n", "ftp", nullptr, true, true, 30},
        {"hex $", "[SERVER]\ntimeout=$1E\n", "ftp", nullptr, true, true, 30},
        {"not numbers", "[SERVER]\npassive=no\nbinary=false\ntimeout=abc\n", "ftp", nullptr, true,
         true, 60},
        {"trailing junk", "[SERVER]\ntimeout=30s\npassive=0x\n", "ftp", nullptr, true, true, 60},
        {"any non-zero is true", "[SERVER]\npassive=7\nbinary=-1\n", "ftp", nullptr, true, true,
         60},
        {"hex zero is false", "[SERVER]\npassive=0x0\nbinary=$00\n", "ftp", nullptr, false, false,
         60},
        {"negative decimal", "[SERVER]\ntimeout=-5\n", "ftp", nullptr, true, true, -5},
        {"too big", "[SERVER]\ntimeout=99999999999\n", "ftp", nullptr, true, true, 60},
        {"names ignore case", "[server]\nPORT=21\nHost=x\nPassive=0\n", "21", "x", false, true, 60},
        {"CR LF endings", "[SERVER]\r\nport=990\r\nhost=crlf\r\ntimeout=5\r\n", "990", "crlf", true,
         true, 5},
        {"blanks around names and values", "  [ SERVER ]  \n  port =  2121 \t\n", "2121", nullptr,
         true, true, 60},
        {"quoted value", "[SERVER]\nhost=\"a host\"\n", "ftp", "a host", true, true, 60},
        {"value keeps its inner '='", "[SERVER]\nhost=a=b\n", "ftp", "a=b", true, true, 60},
        {"keys of another section", "[OTHER]\nport=1\n[SERVER]\nhost=y\n[LAST]\ntimeout=9\n", "ftp",
         "y", true, true, 60},
        {"keys before any section", "port=1\n[SERVER]\n", "ftp", nullptr, true, true, 60},
        {"first of two keys", "[SERVER]\nport=1\nport=2\n", "1", nullptr, true, true, 60},
        {"first of two sections", "[SERVER]\nport=1\n[SERVER]\nport=2\nhost=z\n", "1", nullptr,
         true, true, 60},
        {"comment line", "[SERVER]\n;port=1\n", "ftp", nullptr, true, true, 60},
        {"no final line break", "[SERVER]\nport=44", "44", nullptr, true, true, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        TServerSettings s = LoadServerSettings(m_ini);
        EXPECT_EQ(s.Port, c.port);
        EXPECT_EQ(s.Host, c.host ? std::string(c.host) : DefaultFtpHost());
        EXPECT_EQ(s.Passive, c.passive);
        EXPECT_EQ(s.Binary, c.binary);
        EXPECT_EQ(s.Timeout, c.timeout);
        EXPECT_EQ(readFile(), c.file) << "an existing file is never completed or rewritten";
    }
}

// Attempts after a broken transfer: absent in an older file means the default, 0 turns retrying
// off, and a value below 0 cannot mean more than off.
TEST_F(SettingsDir, RetriesKey) {
    // A retries value of -3 is clamped to 0. "many" does not parse and keeps the default of 5, and
    // 0xA gives 10.
    const struct {
        const char* name;
        const char* file;
        int retries;
    } cases[] = {
        {"older file without it", "[SERVER]\ntimeout=60\n", 5},
        {"set", "[SERVER]\nretries=2\n", 2},
        {"off", "[SERVER]\nretries=0\n", 0},
        {"negative is off", "[SERVER]\nretries=-3\n", 0},
        {"not a number", "[SERVER]\nretries=many\n", 5},
        {"hexadecimal like the others", "[SERVER]\nretries=0xA\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        EXPECT_EQ(LoadServerSettings(m_ini).Retries, c.retries);
        EXPECT_EQ(readFile(), c.file) << "an existing file is never completed or rewritten";
    }
}

// The FTPS keys: absent (an older file) means plain; the CA file lies beside serv.ini unless
// it is given with an absolute path.
TEST_F(SettingsDir, TlsKeys) {
    struct Case {
        const char* name;
        const char* file;
        bool tls;
        std::string caFile;
    };
    // tls is read as an integer like passive, so "yes" means off and 0x1 means on. A relative CA
    // path is resolved against the folder of serv.ini, so certs/ca.pem becomes m_dir/certs/ca.pem.
    const Case cases[] = {
        {"older file without them", "[SERVER]\nport=21\nhost=h\n", false, ""},
        {"on with the system store", "[SERVER]\ntls=1\n", true, ""},
        {"off", "[SERVER]\ntls=0\ncafile=/etc/ca.pem\n", false, "/etc/ca.pem"},
        {"a word is no number: off", "[SERVER]\ntls=yes\n", false, ""},
        {"relative CA file", "[SERVER]\ntls=1\ncafile=certs/ca.pem\n", true,
         (m_dir / "certs/ca.pem").string()},
        {"absolute CA file", "[SERVER]\ntls=0x1\ncafile=/srv/ca.pem\n", true, "/srv/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        TServerSettings s = LoadServerSettings(m_ini);
        EXPECT_EQ(s.Tls, c.tls);
        EXPECT_EQ(s.CaFile, c.caFile);
        EXPECT_EQ(readFile(), c.file);
    }
}

// parseIniInteger reports whether the whole text is one integer and writes value on success.
TEST(IniInteger, Table) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Hexadecimal is taken as 32 bits and reread as a signed number, so 0xFFFFFFFF gives -1, while
    // 0x100000000 needs 33 bits and fails. Decimal must fit in int: 2147483647 passes and
    // 2147483648 fails. -2147483647 - 1 spells the int minimum without overflowing the literal.
    const Case cases[] = {
        {"0", true, 0},
        {"60", true, 60},
        {"-60", true, -60},
        {"+7", true, 7},
        {"0x1E", true, 30},
        {"$ff", true, 255},
        {"0xFFFFFFFF", true, -1},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"0x100000000", false, 0},
        {"", false, 0},
        {"0x", false, 0},
        {"$", false, 0},
        {"-", false, 0},
        {"1 2", false, 0},
        {"1.5", false, 0},
        {"x1E", false, 0},
        {"0x1G", false, 0},
    };
    for (const Case& c : cases) {
        // Seeded with an odd value, so a success that did not store its result would show up as a
        // mismatch.
        int value = 12345;
        EXPECT_EQ(parseIniInteger(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

TEST_F(SettingsDir, WriteKeepsOtherLinesAndReplacesTheKey) {
    writeFile("; comment\n[A]\nx=1\n\n[SERVER]\nport=1\n");
    TIniFile ini(m_ini);
    ini.WriteString("server", "PORT", "2");
    ini.WriteString("A", "y", "3");
    ini.WriteString("NEW", "k", "v");
    // The matched key line is replaced in place using the spelling passed in (PORT), while the
    // section header keeps its own. The new key y goes after the section's last key and before the
    // blank line, and the unknown section is appended at the end.
    EXPECT_EQ(readFile(), "; comment\n[A]\nx=1\ny=3\n\n[SERVER]\nPORT=2\n[NEW]\nk=v\n");
    EXPECT_EQ(TIniFile(m_ini).ReadString("Server", "port", ""), "2");
}

TEST_F(SettingsDir, UnwritableLocationThrowsNamingTheFile) {
    // Root writes anywhere, so a directory that is in fact a regular file stands for one that
    // cannot be written.
    const std::string blocker = (m_dir / "not-a-dir").string();
    std::ofstream(blocker) << "x";
    // A path below a regular file cannot be created, so writing the defaults there must fail.
    const std::string path = blocker + "/serv.ini";
    try {
        LoadServerSettings(path);
        // FAIL returns from the test body and is not caught as runtime_error, so it marks a load
        // that did not throw.
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        // The message names the full path that could not be written.
        EXPECT_STREQ(e.what(), ("Unable to write to " + path).c_str());
    }
}

TEST_F(SettingsDir, PathFollowsTheOverrideDirectory) {
    // The environment is shared by every test in the process, so its earlier value is saved here
    // and restored below.
    const char* previous = std::getenv("VAULTRY_SETTINGS_DIR");
    const std::string saved = previous ? previous : "";
    setenv("VAULTRY_SETTINGS_DIR", m_dir.c_str(), 1);
    EXPECT_EQ(ServerSettingsPath(), m_ini);
    // A trailing slash on the override gives the same path, with no doubled separator.
    setenv("VAULTRY_SETTINGS_DIR", (m_dir.string() + "/").c_str(), 1);
    EXPECT_EQ(ServerSettingsPath(), m_ini);
    unsetenv("VAULTRY_SETTINGS_DIR");
    // With the variable unset, the test binary's own folder is expected, found through the Linux
    // /proc/self/exe link.
    EXPECT_EQ(ServerSettingsPath(),
              (fs::read_symlink("/proc/self/exe").parent_path() / "serv.ini").string());
    // If the variable was unset before the test, it stays unset after the unsetenv above.
    if (previous)
        setenv("VAULTRY_SETTINGS_DIR", saved.c_str(), 1);
}

// Where serv.ini is looked for without the override: beside the program when it is there or
// the program runs from a folder of its own; the user's configuration folder for an installed
// program.
TEST_F(SettingsDir, PathBesideTheProgramOrInTheUsersConfigFolder) {
    const std::string own = m_dir.string();
    const std::string notWritable = (m_dir / "no-such-folder").string();
    const std::string home = "/home/someone";
    struct Case {
        const char* what;
        std::string programDir;
        bool iniBeside;
        std::string configHome;
        std::string expected;
    };
    // A writable program folder is used whether or not the file exists yet. A missing folder or a
    // system folder leads to configHome/vaultry. An empty or relative configHome falls back to
    // home/.config.
    const Case cases[] = {
        {"own folder, no file yet", own, false, "", m_ini},
        {"own folder with a file", own, true, "/cfg", m_ini},
        {"folder the user cannot write", notWritable, false, "/cfg", "/cfg/vaultry/serv.ini"},
        {"system program folder", "/usr/bin", false, "/cfg", "/cfg/vaultry/serv.ini"},
        {"system folder, XDG_CONFIG_HOME unset", "/usr/bin", false, "",
         home + "/.config/vaultry/serv.ini"},
        {"system folder, relative XDG_CONFIG_HOME is ignored", "/usr/bin", false, "cfg",
         home + "/.config/vaultry/serv.ini"},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        // The file is removed on every turn, so only the case with iniBeside finds one beside the
        // program.
        fs::remove(m_ini, ignored);
        if (c.iniBeside)
            writeFile("[SERVER]\nhost=beside\n");
        EXPECT_EQ(ServerSettingsPathFor(c.programDir, c.configHome, home), c.expected) << c.what;
    }
}

TEST_F(SettingsDir, DefaultsAreWrittenIntoAFreshConfigFolder) {
    // Neither of the two nested folders exists yet, so loading must create them before it writes
    // the defaults.
    const fs::path ini = m_dir / "config" / "vaultry" / "serv.ini";
    const TServerSettings settings = LoadServerSettings(ini.string());
    EXPECT_EQ(settings.Port, "ftp");
    ASSERT_TRUE(fs::exists(ini));
    TIniFile written(ini.string());
    EXPECT_EQ(written.ReadString("SERVER", "host", ""), DefaultFtpHost());
}
