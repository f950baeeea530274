#include "storage/ini_file.h"

#include "base/text.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

struct TLine {
    enum class Kind { Other, Section, Key } kind = Kind::Other;
    std::string name;  // section or key name, trimmed
    std::string value; // key value, trimmed and unquoted
};

std::string trimBlanks(const std::string& s) {
    std::size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    std::size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

TLine parseLine(const std::string& raw) {
    TLine line;
    std::string text = trimBlanks(raw);
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        line.kind = TLine::Kind::Section;
        line.name =
            trimBlanks(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return line;
    }
    std::size_t eq = text.find('=');
    if (eq == std::string::npos || text[0] == ';')
        return line;
    line.kind = TLine::Kind::Key;
    line.name = trimBlanks(text.substr(0, eq));
    line.value = trimBlanks(text.substr(eq + 1));
    if (line.value.size() >= 2 && (line.value[0] == '"' || line.value[0] == '\'') &&
        line.value.back() == line.value[0])
        line.value = line.value.substr(1, line.value.size() - 2);
    return line;
}

} // namespace

#ifdef _WIN32
const char* const TIniFile::LineEnding = "\r\n";
#else
const char* const TIniFile::LineEnding = "\n";
#endif

std::vector<std::string> splitIniLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

bool parseIniInteger(const std::string& text, int& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    bool hex = false;
    if (i < text.size() && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == text.size())
        return false;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        int digit = hex ? vaultry::hexDigitValue(text[i])
                        : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            return false;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Hexadecimal may use all 32 bits (FFFFFFFF is -1); decimal must fit a signed int.
        if (magnitude > (hex ? 0xFFFFFFFFull : 0x80000000ull))
            return false;
    }
    if (!hex && !negative && magnitude > 0x7FFFFFFFull)
        return false;
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative)
        bits = 0u - bits;
    value = static_cast<int>(bits);
    return true;
}

TIniFile::TIniFile(std::string path) : m_path(std::move(path)) {
    std::ifstream in(m_path, std::ios::binary);
    if (!in)
        return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m_lines = splitIniLines(text);
}

TIniFile::TIniFile(std::string path, const std::string& text)
    : m_path(std::move(path)), m_lines(splitIniLines(text)) {}

std::optional<std::string> TIniFile::find(const std::string& section,
                                          const std::string& key) const {
    bool inSection = false;
    for (const std::string& raw : m_lines) {
        TLine line = parseLine(raw);
        if (line.kind == TLine::Kind::Section) {
            // The first section of that name is the one that counts.
            if (inSection)
                return std::nullopt;
            inSection = sameName(line.name, section);
        } else if (inSection && line.kind == TLine::Kind::Key && sameName(line.name, key)) {
            return line.value;
        }
    }
    return std::nullopt;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& fallback) const {
    return find(section, key).value_or(fallback);
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int fallback) const {
    std::optional<std::string> text = find(section, key);
    int value = 0;
    return text && parseIniInteger(*text, value) ? value : fallback;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    const std::string entry = key + "=" + value;
    std::size_t sectionAt = m_lines.size();
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        TLine line = parseLine(m_lines[i]);
        if (line.kind == TLine::Kind::Section && sameName(line.name, section)) {
            sectionAt = i;
            break;
        }
    }
    if (sectionAt == m_lines.size()) {
        m_lines.push_back("[" + section + "]");
        m_lines.push_back(entry);
    } else {
        std::size_t insertAt = sectionAt + 1;
        bool replaced = false;
        for (std::size_t i = sectionAt + 1; i < m_lines.size(); ++i) {
            TLine line = parseLine(m_lines[i]);
            if (line.kind == TLine::Kind::Section)
                break;
            if (line.kind == TLine::Kind::Key && sameName(line.name, key)) {
                m_lines[i] = entry;
                replaced = true;
                break;
            }
            if (!trimBlanks(m_lines[i]).empty())
                insertAt = i + 1;
        }
        if (!replaced)
            m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
    }
    save();
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::save() const {
    std::string text;
    for (const std::string& line : m_lines)
        text += line + LineEnding;
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out)
        out.close();
    if (!out)
        throw std::runtime_error("Unable to write to " + m_path);
}
