#pragma once

// The remote backup list: one record per line of a Unix-style long listing, and the small
// text helpers the screens use around it. Nothing here depends on Qt or the application, so
// the listing parser can be fuzzed on its own.

#include "base/text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a listing line stands for, from the first letter of its permissions.
enum class TEntryKind { File, Directory, Link };

// One remote file as listed.
struct TUlvoFileInfo {
    std::string FileName; // a link's own name, without " -> target"
    std::string SizeText; // as listed, may carry one leading blank
    std::string SizeKB;   // bytes / 1024 rounded up, decimal
    std::string DateText; // "mm/dd/yyyy hh:mm am/pm", six hours earlier than listed
    TEntryKind Kind = TEntryKind::File;
};

// The day a listing is read against: a "hh:mm" entry belongs to this year, or to the year
// before when its month lies after this month (servers drop the year for recent files).
struct TListingToday {
    int Year = 1970;
    int Month = 1; // 1..12
};

TListingToday listingTodayNow();

// "Jan" -> "01" ... "Dec" -> "12", exact case; anything else gives "12".
std::string MonthNumber(const std::string& month);

// One listing line, parsed from its end. No value when no valid date, size or name can be
// formed from it (a "total" line, a blank line, a name holding blanks). A symbolic link
// ("l...", "name -> target") gives a record named after the link itself.
std::optional<TUlvoFileInfo> parseListingLine(std::string_view line, const TListingToday& today);

// Every line that parses, in order; lines end at CR, LF or CR LF.
std::vector<TUlvoFileInfo> parseListing(std::string_view text, const TListingToday& today);

// Whether a record is the account's limit file: ".limit" in any letter case.
bool isLimitFile(const TUlvoFileInfo& info);

// Whether a record is a backup, and so a row of the screens' lists: ".", "..", directories
// and the limit file are not.
bool isShownAsRow(const TUlvoFileInfo& info);

// The decimal digits of the trimmed text, in order.
std::string DigitsOnly(const std::string& text);

// Index of the first caption equal to the trimmed name, letters a-z compared without case;
// -1 when none is.
int FindItem(const std::vector<std::string>& captions, const std::string& name);

// Whether a name may stand on its own as a file name inside one directory: not empty, not "."
// or "..", no "/" or "\", no control character. Names that reach a local path or a remote
// command from outside are held to this.
bool isPlainFileName(std::string_view name);

// The listed size of a record in bytes; no value when its size text is no plain number.
std::optional<std::uint64_t> listedBytes(const TUlvoFileInfo& info);

// Size in bytes of a local regular file; no value when it cannot be opened.
std::optional<std::uint64_t> LocalFileSize(const std::string& path);
// The size taken for a file whose size cannot be read: the largest 32-bit size, the value a
// failed size query gives on the platform this tool came from. No listed size matches it.
constexpr std::uint64_t kUnreadableFileSize = 0xFFFFFFFFu;
