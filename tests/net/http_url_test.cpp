#include "net/url.h"

#include <gtest/gtest.h>

using vaultry::applyLocation;
using vaultry::ParseURL;
using vaultry::TUrlParts;

namespace {

struct UrlCase {
    const char* url;
    const char* previousPath;
    TUrlParts expected;
};

} // namespace

namespace vaultry {
void PrintTo(const TUrlParts& p, std::ostream* out) {
    *out << "{proto=" << p.Proto << " user=" << p.User << " pass=" << p.Pass << " host=" << p.Host
         << " port=" << p.Port << " path=" << p.Path << "}";
}
} // namespace vaultry

TEST(ParseURL, SplitsEveryForm) {
    const UrlCase cases[] = {
        {"http://www.example.com/~u/py-bin/login.py?username=John Smith&hash=ab",
         "",
         {"http", "", "", "www.example.com", "",
          "/~u/py-bin/login.py?username=John Smith&hash=ab"}},
        {"HTTP://Host:8123/a", "", {"http", "", "", "Host", "8123", "/a"}},
        {"http://host", "", {"http", "", "", "host", "", ""}},
        {"http://host?x=1/y", "", {"http", "", "", "host", "", "?x=1/y"}},
        {"http://me:secret@host:81/p", "", {"http", "me", "secret", "host", "81", "/p"}},
        {"http://a@b:c@host/p", "", {"http", "a@b", "c", "host", "", "/p"}},
        {"ftp+x-y.z://h/p", "", {"ftp+x-y.z", "", "", "h", "", "/p"}},
        {"/only/a/path", "", {"http", "", "", "", "", "/only/a/path"}},
        {"host:99/p", "", {"", "", "", "host", "99", "/p"}},
        // "://" after a character that cannot be in a protocol: not a protocol.
        {"host/q?u=http://x", "", {"", "", "", "host", "", "/q?u=http://x"}},
        {"http:host/p", "", {"http", "", "", "host", "", "/p"}},
        {"mailto:me@host", "", {"mailto", "me", "", "host", "", ""}},
        {"http://[::1]:8080/p", "", {"http", "", "", "[::1]", "8080", "/p"}},
        {"http://[::1]/p", "", {"http", "", "", "[::1]", "", "/p"}},
    };
    for (const auto& c : cases) {
        TUrlParts parts;
        parts.Path = c.previousPath;
        ParseURL(c.url, parts);
        EXPECT_EQ(parts, c.expected) << c.url;
    }
}

TEST(ParseURL, RelativeUrlChangesOnlyThePath) {
    const UrlCase cases[] = {
        {"./x.py", "/a/b/c.py?q=1/2", {"http", "u", "p", "h", "81", "/a/b/x.py"}},
        {"../x", "/a/b/c", {"http", "u", "p", "h", "81", "/a/x"}},
        {"../../x", "/a/b/c", {"http", "u", "p", "h", "81", "/x"}},
        {"../../../x", "/a/b/c", {"http", "u", "p", "h", "81", "/x"}},
        {"./x", "", {"http", "u", "p", "h", "81", "/x"}},
    };
    for (const auto& c : cases) {
        TUrlParts parts{"http", "u", "p", "h", "81", c.previousPath};
        ParseURL(c.url, parts);
        EXPECT_EQ(parts, c.expected) << c.url << " against " << c.previousPath;
    }
}

TEST(ApplyLocation, ComputesTheNextTarget) {
    struct Case {
        const char* value;
        bool followed;
        const char* host;
        const char* port;
        const char* proto;
        const char* path;
        const char* location;
    } cases[] = {
        {"/next?a=1", true, "h", "8123", "http", "/next?a=1", "http://h:8123/next?a=1"},
        {"other.py", true, "h", "8123", "http", "/dir/other.py", "http://h:8123/dir/other.py"},
        {"HTTP://x.org/y#frag", true, "x.org", "80", "http", "/y", "http://x.org/y"},
        {"http://x.org", true, "x.org", "80", "http", "/", "http://x.org/"},
        {"https://x.org/s", true, "x.org", "443", "https", "/s", "https://x.org/s"},
        {"http://127.0.0.1:9/z", true, "127.0.0.1", "9", "http", "/z", "http://127.0.0.1:9/z"},
        // Control bytes never reach a request line: the value is not followed at all.
        {"/a\x01"
         "b",
         false, "h", "8123", "http", "/dir/page.py?x=/y", ""},
        {"/a\tb", false, "h", "8123", "http", "/dir/page.py?x=/y", ""},
        {"/a\x7f", false, "h", "8123", "http", "/dir/page.py?x=/y", ""},
    };
    for (const auto& c : cases) {
        TUrlParts target{"http", "", "", "h", "8123", "/dir/page.py?x=/y"};
        std::string location;
        EXPECT_EQ(applyLocation(c.value, target, location), c.followed) << c.value;
        EXPECT_EQ(target.Host, c.host) << c.value;
        EXPECT_EQ(target.Port, c.port) << c.value;
        EXPECT_EQ(target.Proto, c.proto) << c.value;
        EXPECT_EQ(target.Path, c.path) << c.value;
        EXPECT_EQ(location, c.location) << c.value;
    }
}
