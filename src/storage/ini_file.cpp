/*
 * Reads and writes settings files of "[section]" and "key=value" lines. TIniFile keeps the file as
 * raw text lines and parses each line again on every lookup through parseLine, which classifies it
 * as a section header, a key or anything else. Each write changes the line list and then rewrites
 * the whole file through save. iniTextWithValue edits a file's text in place and keeps every line
 * end as it was, and replaceFileText puts that text on disk through a temporary file that is
 * renamed over the target.
 */
#include "storage/ini_file.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// One parsed line; Other covers blank lines, ';' comments and any line without '='.
struct TLine {
    enum class Kind { Other, Section, Key } kind = Kind::Other;
    std::string name;  // section or key name, trimmed
    std::string value; // key value, trimmed and unquoted
};

// Strips only spaces and tabs; a line of nothing but blanks gives an empty string.
std::string trimBlanks(const std::string& s) {
    std::size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    std::size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Folds ASCII A-Z only, so "Key" matches "KEY", while any other byte must match exactly.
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

// Headers are tested before keys, so "[a=b]" is a section. A missing ']' makes the rest of the
// line the name ("[abc" gives "abc"), and text after ']' is ignored: "[ x ]" gives close=4,
// substr(1,3) is " x ", trimmed to "x".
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
    // ';' makes a comment only as the first non-blank character: "a;b=c" is key "a;b". Empty text
    // has no '=', so text[0] is never read on it.
    if (eq == std::string::npos || text[0] == ';')
        return line;
    line.kind = TLine::Kind::Key;
    line.name = trimBlanks(text.substr(0, eq));
    line.value = trimBlanks(text.substr(eq + 1));
    // Only the same quote at both ends is removed: 'a" stays as it is, and a lone quote character
    // is kept.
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

// A final LF adds no empty line and "" gives no lines; one CR before each LF, or at the end of the
// text, is dropped: "a\r\nb\n" gives ["a","b"].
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

// Optional sign, then optional "$" or "0x" prefix, then digits only, with no blanks; "-" or "0x"
// alone is false. value is left untouched whenever the result is false.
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
        // Any character with a negative digit value ends the parse with false.
        int digit = hex ? vaultry::hexDigitValue(text[i])
                        : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0)
            return false;
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Hexadecimal may use all 32 bits (FFFFFFFF is -1); decimal must fit a signed int.
        if (magnitude > (hex ? 0xFFFFFFFFull : 0x80000000ull))
            return false;
    }
    // The bound above lets 0x80000000 through for the negative case: "2147483648" is false, but
    // "-2147483648" gives INT_MIN.
    if (!hex && !negative && magnitude > 0x7FFFFFFFull)
        return false;
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    // Negation is done modulo 2^32: "-$1" gives 0xFFFFFFFF, which is -1, and "-$FFFFFFFF" gives 1.
    if (negative)
        bits = 0u - bits;
    value = static_cast<int>(bits);
    return true;
}

TIniFile::TIniFile(std::string path) : m_path(std::move(path)) {
    // The file is read in binary so that CRs reach splitIniLines; a missing file leaves no lines,
    // and the first write creates it.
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
    // Keys above the first header never match, and a later section with the same name is never
    // searched.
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
    // The fallback travels as 1 or 0; text such as "yes" is no integer, so the fallback is
    // returned.
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    // The value is written as given, with no quoting, so a value stored as 'x' reads back as x.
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
        // The entry goes after the section's last non-blank line, or right after the header:
        // ["[a]","x=1","","[b]"] becomes ["[a]","x=1","y=2","","[b]"].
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
    // m_lines already holds the change when save throws.
    save();
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

// Every line, the last included, gets LineEnding. close flushes the stream, so write errors can
// only show up after it.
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

namespace {

// One line of a file as it stands: its text and its own line end ("\r\n", "\n", or none for a
// last line without one).
struct TRawLine {
    std::string body;
    std::string end;
};

// Each line keeps its own end, so joined(rawLines(t)) equals t: "a\r\nb" gives
// {"a","\r\n"},{"b",""}, and "" gives no lines.
std::vector<TRawLine> rawLines(const std::string& text) {
    std::vector<TRawLine> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            lines.push_back({text.substr(start), std::string()});
            break;
        }
        const bool crlf = newline > start && text[newline - 1] == '\r';
        const std::size_t bodyEnd = crlf ? newline - 1 : newline;
        lines.push_back({text.substr(start, bodyEnd - start), crlf ? "\r\n" : "\n"});
        start = newline + 1;
    }
    return lines;
}

std::string joined(const std::vector<TRawLine>& lines) {
    std::string text;
    for (const TRawLine& line : lines)
        text += line.body + line.end;
    return text;
}

// A file descriptor and the temporary file it writes, gone unless kept.
class TTempFile {
public:
    // mkstemp replaces the trailing XXXXXX of m_path in place and returns -1 on failure.
    explicit TTempFile(std::string pattern) : m_path(std::move(pattern)) {
        m_fd = ::mkstemp(m_path.data());
    }
    ~TTempFile() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_kept)
            ::unlink(m_path.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;

    bool open() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    // m_fd is cleared before closing, so the destructor never closes it a second time.
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }
    // After the rename, m_path names the target, so the destructor must not unlink it.
    void keep() { m_kept = true; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};

// Loops over partial writes and retries on EINTR; a write of zero bytes counts as failure.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string iniTextWithValue(const std::string& text, const std::string& section,
                             const std::string& key, const std::string& value) {
    // CRLF wins if the text has any; otherwise LF if it has any; otherwise the platform's line
    // end.
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n"
                            : text.find('\n') != std::string::npos ? "\n"
                                                                   : TIniFile::LineEnding;
    const std::string entry = key + "=" + value;
    std::vector<TRawLine> lines = rawLines(text);
    std::size_t sectionAt = lines.size();
    // The loop stops at the first header of that name.
    for (std::size_t i = 0; i < lines.size() && sectionAt == lines.size(); ++i) {
        const TLine line = parseLine(lines[i].body);
        if (line.kind == TLine::Kind::Section && sameName(line.name, section))
            sectionAt = i;
    }
    if (sectionAt == lines.size()) {
        std::string out = text;
        // Ends an unterminated last line first, so the header does not join it.
        if (!out.empty() && out.back() != '\n')
            out += eol;
        return out + "[" + section + "]" + eol + entry + eol;
    }
    std::size_t last = sectionAt; // the section's last line that is not blank
    for (std::size_t i = sectionAt + 1; i < lines.size(); ++i) {
        const TLine line = parseLine(lines[i].body);
        if (line.kind == TLine::Kind::Section)
            break;
        if (line.kind == TLine::Kind::Key && sameName(line.name, key)) {
            // The replaced line keeps its own line end.
            lines[i].body = entry;
            return joined(lines);
        }
        if (!trimBlanks(lines[i].body).empty())
            last = i;
    }
    // After a last line without a line end, the new line is the file's last one instead.
    TRawLine added{entry, lines[last].end.empty() ? std::string() : eol};
    if (lines[last].end.empty())
        lines[last].end = eol;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), added);
    return joined(lines);
}

bool replaceFileText(const std::string& path, const std::string& text, std::string& failure) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path target = fs::path(path);
    // Through a link the file it names changes; the link stays.
    if (const fs::path resolved = fs::canonical(target, error); !error)
        target = resolved;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file sits in the target's folder, so the rename stays within one filesystem
    // and replaces the target in one step.
    TTempFile temp((folder / (target.filename().string() + ".XXXXXX")).string());
    auto failed = [&failure](const std::string& what) {
        failure = what + ": " + std::strerror(errno);
        return false;
    };
    if (!temp.open())
        return failed("cannot create a file in " + folder.string());
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        // The administrator's permissions and, where we may, owner stay with the file.
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away; a file of our own keeps its owner anyway.
        }
        ::fchmod(temp.fd(), old.st_mode & 07777);
    }
    // fsync runs before the rename so that the new name never points at unwritten data.
    if (!writeAll(temp.fd(), text) || ::fsync(temp.fd()) != 0 || !temp.close())
        return failed("cannot write " + temp.path());
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return failed("cannot replace " + target.string());
    // Only after a successful rename; on any earlier return the destructor removes the temporary
    // file.
    temp.keep();
    return true;
}
