/*
 * Splits URL text into TUrlParts and applies the Location values of HTTP redirects. ParseURL
 * recognises scheme, protocol-relative, absolute-path and "./" or "../" relative forms and hands
 * the authority to splitHostPart. applyLocation builds the next target from the current one with
 * ParseURL, applyUrlDefaults and directoryOf, and composeLocation turns it back into text without
 * the default port.
 */
#include "net/url.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>

namespace vaultry {

namespace {

// rfind starting at 0 can only match at the very start.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Only the text is lower-cased, so prefix must already be lower case to ever match.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == prefix;
}

// Empty text passes all_of, so "://host" yields an empty Proto.
bool isSchemeText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// The directory of a path: everything up to and including its last "/", the query ignored.
std::string directoryOf(const std::string& path, const char* separators) {
    // "/a/b/c.txt?x=1" gives "/a/b/"; text with no separator gives "/".
    const std::string noQuery = path.substr(0, path.find('?'));
    const auto last = noQuery.find_last_of(separators);
    return last == std::string::npos ? std::string("/") : noQuery.substr(0, last + 1);
}

// With previous "/a/b/c.html" and relative "../../d", base goes from "/a/b/" to "/a/" to "/",
// giving "/d".
std::string resolveRelative(const std::string& previous, std::string relative) {
    std::string base = directoryOf(previous, "/");
    for (;;) {
        if (startsWith(relative, "./")) {
            relative.erase(0, 2);
        } else if (startsWith(relative, "../")) {
            relative.erase(0, 3);
            // A base of "/" stays as it is, so extra "../" steps cannot climb above the root.
            if (base.size() >= 2) {
                const auto up = base.rfind('/', base.size() - 2);
                if (up != std::string::npos)
                    base.erase(up + 1);
            }
        } else {
            break;
        }
    }
    return base + relative;
}

void splitHostPart(std::string hostPart, TUrlParts& out) {
    // Split at the last '@', and user from password at the first ':': "u:p@h:21" gives User "u",
    // Pass "p", Host "h", Port "21".
    const auto at = hostPart.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = hostPart.substr(0, at);
        hostPart.erase(0, at + 1);
        const auto colon = userInfo.find(':');
        out.User = userInfo.substr(0, colon);
        if (colon != std::string::npos)
            out.Pass = userInfo.substr(colon + 1);
    }
    auto colon = hostPart.rfind(':');
    // A bracketed IPv6 literal holds colons of its own.
    if (!hostPart.empty() && hostPart[0] == '[') {
        const auto close = hostPart.find(']');
        if (close != std::string::npos && colon != std::string::npos && colon < close)
            colon = std::string::npos;
    }
    out.Host = hostPart.substr(0, colon);
    if (colon != std::string::npos)
        out.Port = hostPart.substr(colon + 1);
}

} // namespace

void ParseURL(const std::string& url, TUrlParts& parts) {
    // Relative forms change only Path, leaving every other field of parts as it was.
    if (startsWith(url, "./") || startsWith(url, "../")) {
        parts.Path = resolveRelative(parts.Path, url);
        return;
    }
    TUrlParts out;
    std::string rest;
    const auto sep = url.find("://");
    // The scheme must be letters, digits, '+', '-' or '.', and is stored lower-cased.
    if (sep != std::string::npos && isSchemeText(url.substr(0, sep))) {
        out.Proto = lowerCase(url.substr(0, sep));
        rest = url.substr(sep + 3);
    } else if (startsWith(url, "//")) {
        out.Proto = "http";
        rest = url.substr(2);
    } else if (startsWith(url, "/")) {
        out.Proto = "http";
        out.Path = url;
        parts = out;
        return;
    } else if (startsWithNoCase(url, "http:")) {
        out.Proto = "http";
        rest = url.substr(5);
    } else if (startsWithNoCase(url, "mailto:")) {
        out.Proto = "mailto";
        rest = url.substr(7);
    } else {
        rest = url;
    }
    // The path starts at the first '/' or '?', so "h?q" gives Path "?q", which applyUrlDefaults
    // later turns into "/?q".
    const auto end = rest.find_first_of("/?");
    if (end != std::string::npos)
        out.Path = rest.substr(end);
    splitHostPart(rest.substr(0, end), out);
    parts = out;
}

bool hasControlChar(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Every protocol other than "https" defaults to port "80".
void applyUrlDefaults(TUrlParts& target) {
    if (target.Proto.empty())
        target.Proto = "http";
    if (target.Port.empty())
        target.Port = target.Proto == "https" ? "443" : "80";
    if (target.Path.empty())
        target.Path = "/";
    else if (target.Path[0] == '?')
        target.Path.insert(0, "/");
}

std::string composeLocation(const TUrlParts& target) {
    const char* defaultPort = target.Proto == "https" ? "443" : "80";
    std::string location = target.Proto + "://" + target.Host;
    if (!target.Port.empty() && target.Port != defaultPort)
        location += ":" + target.Port;
    return location + target.Path;
}

bool applyLocation(const std::string& value, TUrlParts& target, std::string& location) {
    if (hasControlChar(value))
        return false;
    // The fragment is dropped before anything else is looked at.
    const std::string link = value.substr(0, value.find('#'));
    TUrlParts next = target;
    // An absolute path keeps protocol, host, port and credentials.
    if (startsWith(link, "/")) {
        next.Path = link;
    } else if (startsWithNoCase(link, "http://") || startsWithNoCase(link, "https://")) {
        TUrlParts parsed;
        ParseURL(link, parsed);
        next.Proto = parsed.Proto;
        next.Host = parsed.Host;
        next.Port = parsed.Port;
        next.Path = parsed.Path;
        // Credentials from the current target survive unless the new URL gives its own.
        if (!parsed.User.empty() || !parsed.Pass.empty()) {
            next.User = parsed.User;
            next.Pass = parsed.Pass;
        }
        applyUrlDefaults(next);
    } else {
        // ':' also counts as a separator here: path "/a/b.html" with link "c.html" gives
        // "/a/c.html".
        next.Path = directoryOf(target.Path, "/:") + link;
    }
    // target changes only here, once every step is done; a refused value leaves target and
    // location untouched.
    target = next;
    location = composeLocation(next);
    return true;
}

} // namespace vaultry
