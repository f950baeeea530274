/*
 * Matches file names against '*' and '?' patterns, and splits pattern lists and quoted item lists
 * on blanks. wildcardMatch tries a plain match first, then retries without a trailing ".*" for
 * names that have no dot.
 */
#include "archive/wildcard.h"

namespace vaultry {

namespace {

bool matchPlain(std::string_view pattern, std::string_view name) {
    // Greedy match with one backtrack point per '*': linear in practice, never exponential.
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest of the name.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    if (matchPlain(pattern, name))
        return true;
    // For "*.*" against "README", the plain match fails for want of a dot, and then "*" matches
    // it.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos)
        return matchPlain(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

std::vector<std::string> splitPatternList(std::string_view list) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < list.size()) {
        // Runs of spaces and tabs count as one separator, so "*.CDX  *.cdx" gives two patterns.
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < list.size() && list[i] != ' ' && list[i] != '\t')
            ++i;
        if (i > start)
            out.emplace_back(list.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> splitItemList(std::string_view list) {
    std::vector<std::string> out;
    std::string item;
    bool quoted = false, any = false;
    for (char c : list) {
        // A quote only toggles grouping and is not kept; blanks inside quotes stay part of the
        // item.
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (!item.empty())
                out.push_back(item);
            item.clear();
            any = false;
        } else {
            item += c;
            any = true;
        }
    }
    // Empty items, such as a lone "" or repeated blanks, are not added.
    if (any && !item.empty())
        out.push_back(item);
    return out;
}

} // namespace vaultry
