/*
 * Turns the lines of a Unix-style long listing into file records, and supplies small checks and
 * conversions used around them. parseListing splits the text into lines and hands each to
 * parseListingLine. That function reverses the line so that name, time or year, day, month and
 * size can be peeled off its end with takeToken, then checks the name, builds a date six hours
 * earlier than listed and a size in rounded-up kilobytes. A line that fails any check is dropped,
 * not reported. The remaining functions stand alone: name checks, caption search, digit filtering
 * and a local file's size.
 */
#include "storage/ulvoutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Space and every byte below it, read as unsigned so bytes from 0x80 up count as neither.
bool isBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// Decimal digits only, at most maxDigits of them.
std::optional<int> smallNumber(std::string_view s, std::size_t maxDigits) {
    // Callers pass at most 4 digits, so the value stays far inside int; "007" gives 7, while ""
    // and "1a" give no value.
    if (!allDigits(s) || s.size() > maxDigits)
        return std::nullopt;
    int value = 0;
    for (char c : s)
        value = value * 10 + (c - '0');
    return value;
}

std::string reversed(std::string_view s) {
    return std::string(s.rbegin(), s.rend());
}

// One left-to-right pass; "   " becomes "  ", "    " becomes "  ".
std::string halveDoubleBlanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        // A blank followed by a blank keeps one and skips the next, so a day padded as "Mar  5"
        // reads as "Mar 5" and the fields stay one blank apart; three blanks leave two.
        if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ')
            ++i;
    }
    return out;
}

// The rest up to and including its first blank; the new rest is what follows, cut to 99
// characters. Without a blank the token is empty.
std::string takeToken(std::string& rest) {
    constexpr std::size_t restLimit = 99;
    // Applied to the reversed line, the token is the reversed last field with its blank at its
    // end, e.g. "piz.a " from a line ending in " a.zip".
    const std::size_t blank = rest.find(' ');
    if (blank == std::string::npos) {
        rest.resize(std::min(rest.size(), restLimit));
        return {};
    }
    std::string token = rest.substr(0, blank + 1);
    // The rest is cut to 99 characters at each step, so only the final fields of a long line are
    // read.
    rest = rest.substr(blank + 1, restLimit);
    return token;
}

struct TClock {
    int hour = 0, minute = 0, second = 0;
};

// "hh:mm" or "hh:mm:ss".
std::optional<TClock> parseClock(std::string_view s) {
    TClock t;
    // Each colon-separated number fills the next of hour, minute and second: "14:30" fills two,
    // "1:2:3:4" fails at the fourth, "123:00" fails on three digits.
    std::array<int*, 3> parts{&t.hour, &t.minute, &t.second};
    std::size_t part = 0;
    while (true) {
        const std::size_t colon = s.find(':');
        const auto n = smallNumber(s.substr(0, colon), 2);
        if (!n || part == parts.size())
            return std::nullopt;
        *parts[part++] = *n;
        if (colon == std::string_view::npos)
            break;
        s.remove_prefix(colon + 1);
    }
    // A lone "14" fills one part and is refused, as are hours over 23 and minutes or seconds over
    // 59.
    if (part < 2 || t.hour > 23 || t.minute > 59 || t.second > 59)
        return std::nullopt;
    return t;
}

std::string twoDigits(unsigned v) {
    char buf[8];
    // v % 100 keeps the text to two digits, so 123 prints "23".
    std::snprintf(buf, sizeof buf, "%02u", v % 100u);
    return buf;
}

} // namespace

TListingToday listingTodayNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to a calendar year and a
    // 1-based month.
    return {local.tm_year + 1900, local.tm_mon + 1};
}

std::string MonthNumber(const std::string& month) {
    static constexpr std::array<const char*, 12> names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (month == names[i])
            return twoDigits(static_cast<unsigned>(i + 1));
    }
    // An unknown or differently cased month, e.g. "mar", counts as December; the result is always
    // two digits, which the stoi in parseListingLine relies on.
    return "12";
}

std::optional<TUlvoFileInfo> parseListingLine(std::string_view line, const TListingToday& today) {
    using namespace std::chrono;

    TUlvoFileInfo info;
    const std::size_t first = line.find_first_not_of(' ');
    // A line that is empty or all blanks gives type ' ' and counts as a plain file until its
    // fields fail.
    const char type = first == std::string_view::npos ? ' ' : line[first];
    if (type == 'd')
        info.Kind = TEntryKind::Directory;
    if (type == 'l') {
        // A link lists as "name -> target"; the name is what the server answers to.
        info.Kind = TEntryKind::Link;
        const std::size_t arrow = line.find(" -> ");
        if (arrow != std::string_view::npos)
            line = line.substr(0, arrow);
    }

    // Names may hold anything but blanks, while the fields before them vary between servers
    // (owners as names or numbers, column padding): read the line from its end.
    std::string rest = halveDoubleBlanks(reversed(line));
    // For "-rw-r--r-- 1 u g 2048 Mar  5 14:30 a.zip": name "a.zip", time field " 14:30", day "5",
    // month "03", size " 2048"; each field is taken reversed and turned back.
    info.FileName = vaultry::trimText(reversed(takeToken(rest)));
    const std::string timeField = reversed(takeToken(rest));
    const std::string dayField = vaultry::trimText(reversed(takeToken(rest)));
    const std::string monthField = MonthNumber(vaultry::trimText(reversed(takeToken(rest))));
    info.SizeText = reversed(takeToken(rest));

    // A name with a control character can be neither shown nor asked for safely.
    if (info.FileName.empty() ||
        std::any_of(info.FileName.begin(), info.FileName.end(),
                    [](char c) { return isBlankOrControl(c) || c == '\x7f'; }))
        return std::nullopt;

    const int monthValue = std::stoi(monthField);
    int yearValue = 0;
    TClock clock;
    if (timeField.find(':') != std::string::npos) {
        const auto parsed = parseClock(vaultry::trimText(timeField));
        if (!parsed)
            return std::nullopt;
        clock = *parsed;
        // A clock time means the listing left out the year: with today in month 2, a "Mar" entry
        // is taken from last year and a "Feb" entry from this one.
        yearValue = monthValue > today.Month ? today.Year - 1 : today.Year;
    } else {
        const std::string yearText = vaultry::trimText(timeField);
        // Without a colon the field must be exactly four digits, a year.
        const auto parsed = yearText.size() == 4 ? smallNumber(yearText, 4) : std::nullopt;
        if (!parsed)
            return std::nullopt;
        yearValue = *parsed;
    }
    const auto dayValue = smallNumber(dayField, 2);
    if (!dayValue || yearValue < 1 || yearValue > 9999)
        return std::nullopt;

    // year_month_day::ok() refuses days the month lacks, such as day 31 of "Apr" or day 0.
    const year_month_day listed{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                                day{static_cast<unsigned>(*dayValue)}};
    if (!listed.ok())
        return std::nullopt;
    // Listed times are the storage server's; its users see them six hours earlier.
    const auto stamp = sys_days{listed} + hours{clock.hour} + minutes{clock.minute} +
                       seconds{clock.second} - hours{6};
    // Subtracting six hours can cross midnight: 5 Mar 03:00 becomes 4 Mar 21:00, so the shown day
    // is taken from the shifted stamp, not the listed one.
    const auto stampDay = floor<days>(stamp);
    const year_month_day shown{stampDay};
    // A listing at 1 Jan of year 1 before 06:00 shifts into year 0 and is refused.
    if (int(shown.year()) < 1)
        return std::nullopt;
    const hh_mm_ss<seconds> shownTime{stamp - stampDay};
    const unsigned hour24 = static_cast<unsigned>(shownTime.hours().count());
    // Hours 0 and 12 both show as 12, so 00:15 becomes "12:15 am" and 12:15 becomes "12:15 pm".
    const unsigned hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
    char yearBuf[8];
    std::snprintf(yearBuf, sizeof yearBuf, "%04d", int(shown.year()));
    info.DateText = twoDigits(unsigned(shown.month())) + "/" + twoDigits(unsigned(shown.day())) +
                    "/" + yearBuf + " " + twoDigits(hour12) + ":" +
                    twoDigits(static_cast<unsigned>(shownTime.minutes().count())) +
                    (hour24 < 12 ? " am" : " pm");

    // A record is kept only when its size text is a plain number; this check comes last, after the
    // date.
    const auto bytes = listedBytes(info);
    if (!bytes)
        return std::nullopt;
    // Bytes are rounded up to whole kilobytes: 2048 gives "2", 2049 gives "3", 0 gives "0".
    info.SizeKB = std::to_string(*bytes / 1024 + (*bytes % 1024 != 0 ? 1 : 0));
    return info;
}

std::optional<std::uint64_t> listedBytes(const TUlvoFileInfo& info) {
    return vaultry::decimalCount(vaultry::trimText(info.SizeText));
}

std::vector<TUlvoFileInfo> parseListing(std::string_view text, const TListingToday& today) {
    std::vector<TUlvoFileInfo> records;
    std::size_t start = 0;
    while (start < text.size()) {
        // A line ends at the first CR or LF; a CR and then an LF after it are skipped, so CR LF is
        // one break, while LF CR leaves an empty line that parses to nothing. Each turn consumes
        // at least the break, so the loop always advances.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (auto record = parseListingLine(text.substr(start, end - start), today))
            records.push_back(std::move(*record));
        start = end;
        if (start < text.size() && text[start] == '\r')
            ++start;
        if (start < text.size() && text[start] == '\n')
            ++start;
    }
    return records;
}

bool isLimitFile(const TUlvoFileInfo& info) {
    // Letters A-Z are lowered one by one, so ".LIMIT" and ".Limit" both match.
    std::string lower = info.FileName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return lower == ".limit";
}

bool isShownAsRow(const TUlvoFileInfo& info) {
    // Servers that list dot files also list "." and ".." (as directories, but a listing may
    // not say so); neither they nor any folder is a backup the user could restore.
    if (info.FileName == "." || info.FileName == ".." || info.Kind == TEntryKind::Directory)
        return false;
    return !isLimitFile(info);
}

std::string DigitsOnly(const std::string& text) {
    std::string digits;
    // The text is trimmed first and every non-digit dropped, so " 1,234 KB" gives "1234" and text
    // without digits gives an empty string.
    for (char c : vaultry::trimText(text)) {
        if (isDigit(c))
            digits += c;
    }
    return digits;
}

int FindItem(const std::vector<std::string>& captions, const std::string& name) {
    const auto upper = [](std::string s) {
        for (char& c : s) {
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        }
        return s;
    };
    // Only the name is trimmed, so a caption with surrounding blanks never matches.
    const std::string wanted = upper(vaultry::trimText(name));
    for (std::size_t i = 0; i < captions.size(); ++i) {
        if (upper(captions[i]) == wanted)
            return static_cast<int>(i);
    }
    return -1;
}

bool isPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 names are accepted; only separators, control bytes and
        // DEL are refused.
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
    });
}

std::optional<std::uint64_t> LocalFileSize(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // S_ISREG makes directories, devices and pipes give no value; the descriptor is closed whether
    // or not fstat succeeded.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}
