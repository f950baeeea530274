#pragma once

#include <optional>
#include <string>
#include <vector>

// A settings file with the semantics of the Windows private-profile calls: "[section]" headers
// and "key=value" lines; section and key names match case-insensitively and the first match
// wins; spaces and tabs around names and values are ignored, and one pair of matching quotes
// around a value is removed. The file is read once, at construction; every write rewrites the
// whole file at once. Lines end in "\r\n" on Windows and "\n" elsewhere.
class TIniFile {
public:
    explicit TIniFile(std::string path);
    // A settings file whose text is already known (nothing is read from disk).
    TIniFile(std::string path, const std::string& text);

    const std::string& FileName() const { return m_path; }

    // The stored value, or nothing when the section or the key is absent.
    std::optional<std::string> find(const std::string& section, const std::string& key) const;

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;
    // Decimal, or hexadecimal after "0x", "0X" or "$"; anything else gives the fallback.
    int ReadInteger(const std::string& section, const std::string& key, int fallback) const;
    // An integer by the rule above; non-zero is true.
    bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;

    // Sets the key (adding the section or the key when absent) and rewrites the file.
    // Throws std::runtime_error("Unable to write to " + path) when the file cannot be written.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    static const char* const LineEnding;

private:
    void save() const;

    std::string m_path;
    std::vector<std::string> m_lines;
};

// Parses an integer by the settings-file rule; false when the text is not a number that fits.
bool parseIniInteger(const std::string& text, int& value);

// The settings-file lines of a whole file's text (CR LF or LF endings).
std::vector<std::string> splitIniLines(const std::string& text);

// `text` (a whole settings file) with key set to value in section, by the rules of TIniFile
// (the first section and key of that name), changing nothing else: the key's own line is
// replaced, or one line is added after the section's last entry, or the section is added at
// the end. Every other byte stays as it was, line ends and comments included; what is added
// takes the file's own line end.
std::string iniTextWithValue(const std::string& text, const std::string& section,
                             const std::string& key, const std::string& value);

// Replaces the file at path (through a symbolic link, its target) with `text` as a whole: a
// new file beside it, with the old one's permissions, is renamed over it, so that a failure
// at any point leaves the old file as it was. False with the reason otherwise.
bool replaceFileText(const std::string& path, const std::string& text, std::string& failure);
