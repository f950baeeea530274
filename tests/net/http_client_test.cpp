/*
 * Drives THttpClient against FakeHttpServer instances that answer loopback connections with
 * scripted replies and record the request bytes they received. Most tests build a Fixture, whose
 * get sets URL and calls the blocking Get, turning an EHttpException into fields so that status,
 * reason, body and state can be checked once the call returns. The tests cover the exact request
 * text, reply parsing through the client, redirect following and its limit, timeouts, aborts,
 * requests that cannot start and application termination. The asynchronous tests start GetAsync
 * and poll with waitFor until OnRequestDone has run or the server has seen a connection.
 */
#include "base/termination.h"
#include "net/http_client.h"

#include "support/fake_http_server.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <sstream>

using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::reply;
using testing_support::waitFor;
using vaultry::EHttpException;
using vaultry::THttpClient;
using vaultry::THttpRequest;
using vaultry::THttpState;

namespace {

// One client with its receive stream; Get's outcome is kept for the checks.
struct Fixture {
    // Each test builds a fresh Fixture, so no client state carries over between requests.
    THttpClient client;
    std::ostringstream body;
    // Set only in get's catch block; it stays false when Get returns normally.
    bool raised = false;
    std::string raisedText;
    int raisedCode = 0;

    Fixture() {
        // This name is what the busy error quotes: "HTTP component HttpClient is busy".
        client.setObjectName(QStringLiteral("HttpClient"));
        // The client writes the received body into this stream, so tests compare body.str() with
        // the expected bytes.
        client.RcvdStream = &body;
        // Timeout tests lower this to 1 and expect the request to end after about a second, well
        // before this default would.
        client.Timeout = 10;
    }

    void get(const std::string& url) {
        client.URL = url;
        // Only EHttpException is caught; any other exception leaves the test with an error.
        try {
            client.Get();
        } catch (const EHttpException& e) {
            raised = true;
            raisedText = e.what();
            // In these tests the code matches StatusCode(): 404 for connection-level failures and
            // 501 for an unsupported protocol.
            raisedCode = e.ErrorCode();
        }
    }
};

// Default Accept value; it is sent unless the test clears Accept.
const std::string kAccept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

} // namespace

// Checks the whole request text, the order of state changes and the body of a plain 200 reply.
TEST(HttpClient, SendsTheLoginRequestExactly) {
    FakeHttpServer server({reply("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    Fixture f;
    std::vector<THttpState> states;
    // Records every state the client passes through, in order, including the httpReady it ends in.
    f.client.OnStateChange = [&](THttpState state) { states.push_back(state); };
    // Spaces in the query reach the server as given; the expected request line below has them
    // unescaped.
    f.get(server.url("/~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=John Smith&hash=0a1b"));
    EXPECT_EQ(states,
              (std::vector<THttpState>{THttpState::httpNotConnected, THttpState::httpDnsLookup,
                                       THttpState::httpDnsLookupDone, THttpState::httpConnected,
                                       THttpState::httpWaitingHeader, THttpState::httpWaitingBody,
                                       THttpState::httpBodyReceived, THttpState::httpReady}));
    // Content-Length ends the reply, so the client sends exactly one request.
    ASSERT_EQ(server.requests().size(), 1u);
    // The Host line carries the server's port as well as the address.
    EXPECT_EQ(server.requests()[0],
              "GET /~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=John Smith&hash=0a1b "
              "HTTP/1.0\r\n"
              "Accept: " +
                  kAccept +
                  "\r\n"
                  "User-Agent: Mozilla/4.0 (compatible; Vaultry)\r\n"
                  "Host: 127.0.0.1:" +
                  std::to_string(server.port()) + "\r\n\r\n");
    EXPECT_FALSE(f.raised);
    EXPECT_EQ(f.body.str(), "ok");
    EXPECT_EQ(f.client.State(), THttpState::httpReady);
}

TEST(HttpClient, OptionalHeaderLinesAndTheirOrder) {
    FakeHttpServer server({reply("HTTP/1.0 204 No Content\r\n\r\n")});
    Fixture f;
    f.client.Accept.clear();
    f.client.Agent.clear();
    f.client.Sender = "me@example.com";
    f.client.Reference = "http://ref/";
    f.client.Connection = "Keep-Alive";
    f.client.AcceptLanguage = "en";
    f.client.NoCache = true;
    f.client.Cookie = "a=b";
    // An empty path still gives "GET /" in the request line.
    f.get(server.url(""));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET / HTTP/1.0\r\nFrom: me@example.com\r\nReferer: "
                                    "http://ref/\r\nConnection: Keep-Alive\r\n"
                                    "Accept-Language: en\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) +
                                        "\r\nPragma: no-cache\r\nCookie: a=b\r\n\r\n");
}

namespace {

// Expected outcome of one scripted reply; when raises is set, reason is also the exception text
// and status its error code.
struct ReplyCase {
    const char* name;
    std::vector<FakeReply> replies;
    int status;
    const char* body;
    bool raises;
    const char* reason;
};

} // namespace

TEST(HttpClient, ReadsRepliesFromAScriptedServer) {
    // A header line of 20000 bytes; the reply is still parsed and the length and body after it are
    // read.
    const std::string big(20000, 'x');
    // Failures found while reading report status 404 whatever the status line said, as the cut 200
    // and 500 headers show, while a 401 or 407 reply only sets its status and raises nothing.
    const ReplyCase cases[] = {
        // The server keeps the connection open: the length alone ends the request.
        {"200 with length",
         {reply("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false)},
         200,
         "hello",
         false,
         "OK"},
        {"200 without length, body to the close",
         {FakeReply{{"HTTP/1.0 200 OK\r\n\r\nfirst ", "second"}, true}},
         200,
         "first second",
         false,
         "OK"},
        {"LF-only lines",
         {reply("HTTP/1.0 200 OK\nContent-Length: 3\n\nabc", false)},
         200,
         "abc",
         false,
         "OK"},
        {"chunked with two chunks",
         {FakeReply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                     "lo\r\n6\r\n world\r\n0\r\n\r\n"},
                    false}},
         200,
         "hello world",
         false,
         "OK"},
        {"100 then 200",
         {FakeReply{
             {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
             false}},
         200,
         "ok",
         false,
         "OK"},
        {"<html> first line: status 0, all body",
         {reply("<html><body>\r\nhi</body></html>\r\n")},
         0,
         "<html><body>hi</body></html>\r\n",
         false,
         ""},
        {"404",
         {reply("HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone")},
         404,
         "gone",
         true,
         "Not Found"},
        {"401 with empty body",
         {reply("HTTP/1.0 401 Unauthorized\r\n\r\n")},
         401,
         "",
         false,
         "Unauthorized"},
        {"407 is no failure either",
         {reply("HTTP/1.0 407 Proxy Auth\r\nContent-Length: 1\r\n\r\nx")},
         407,
         "x",
         false,
         "Proxy Auth"},
        // A header cut off is no reply: it fails whatever its status line said.
        {"close in the middle of the header",
         {reply("HTTP/1.0 200 OK\r\nContent-Type: text/pl")},
         404,
         "",
         true,
         "Connection closed before the whole reply arrived"},
        {"close in the middle of a failing header",
         {reply("HTTP/1.0 500 Internal Server Error\r\nX-A: b\r\n")},
         404,
         "",
         true,
         "Connection closed before the whole reply arrived"},
        {"close without a word", {reply("")}, 0, "", false, ""},
        // No header at all is no header cut: the reply is all body, with status 0, whether its
        // one line ends before the close or not.
        {"<HTML> line without a line end",
         {reply("<HTML>ok,CAN_CONNECT_YES,abc,abc,end")},
         0,
         "<HTML>ok,CAN_CONNECT_YES,abc,abc,end",
         false,
         ""},
        {"status line cut before its line end",
         {reply("HTTP/1.0 200 OK")},
         404,
         "",
         true,
         "Connection closed before the whole reply arrived"},
        {"body shorter than its length",
         {reply("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")},
         404,
         "abc",
         true,
         "Connection closed before the whole reply arrived"},
        {"chunked body cut short",
         {reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab")},
         404,
         "ab",
         true,
         "Connection closed before the whole reply arrived"},
        {"chunk size of seventeen digits",
         {reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000001\r\nx",
                false)},
         404,
         "",
         true,
         "Invalid chunk size"},
        {"negative content length",
         {reply("HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nabc", false)},
         404,
         "",
         true,
         "Invalid content length"},
        {"Location with a control byte is not followed",
         {reply("HTTP/1.0 302 Found\r\nLocation: /a\x01z\r\n\r\n")},
         302,
         "",
         false,
         "Found"},
        {"over-long header line",
         {reply("HTTP/1.0 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok")},
         200,
         "ok",
         false,
         "OK"},
    };
    // A fresh server and client for each case; the name is printed with any failed check.
    for (const auto& c : cases) {
        FakeHttpServer server(c.replies);
        Fixture f;
        f.get(server.url("/x"));
        EXPECT_EQ(f.client.StatusCode(), c.status) << c.name;
        EXPECT_EQ(f.body.str(), c.body) << c.name;
        EXPECT_EQ(f.raised, c.raises) << c.name;
        EXPECT_EQ(f.client.ReasonPhrase(), c.reason) << c.name;
        // A raised request leaves the same reason and status in the client as in the exception.
        if (c.raises) {
            EXPECT_EQ(f.raisedText, c.reason) << c.name;
            EXPECT_EQ(f.raisedCode, c.status) << c.name;
        }
        // Exactly one connection per case: a 100 Continue reuses it, and a Location holding a
        // control byte is not followed.
        EXPECT_EQ(server.connections(), 1) << c.name;
        // Every outcome, failure included, leaves the client in httpReady.
        EXPECT_EQ(f.client.State(), THttpState::httpReady) << c.name;
    }
}

// The redirect's own body ("redirect!") is dropped; only the final reply's body reaches the
// stream.
TEST(HttpClient, FollowsASameHostPathRedirectWithoutKeepingItsBody) {
    FakeHttpServer server({reply("HTTP/1.0 302 Found\r\nLocation: /second?q=1\r\n"
                                 "Content-Length: 9\r\n\r\nredirect!"),
                           reply("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfinal")});
    Fixture f;
    int changes = 0;
    // Fires once for each redirect followed.
    f.client.OnLocationChange = [&] { ++changes; };
    f.get(server.url("/first"));
    EXPECT_FALSE(f.raised);
    EXPECT_EQ(f.client.StatusCode(), 200);
    EXPECT_EQ(f.body.str(), "final");
    EXPECT_EQ(changes, 1);
    // Location() holds the absolute URL made from the server's address and the relative Location
    // path.
    EXPECT_EQ(f.client.Location(), server.url("/second?q=1"));
    ASSERT_EQ(server.requests().size(), 2u);
    // The second request line carries the new path and query.
    EXPECT_EQ(server.requests()[1].substr(0, server.requests()[1].find("\r\n")),
              "GET /second?q=1 HTTP/1.0");
}

// Each case sets how many connections a self-repeating redirect gets before the limit stops it,
// and which status and body are left.
TEST(HttpClient, RelocationLimitCountsAsDesigned) {
    struct Case {
        const char* name;
        std::string redirect;
        int connections;
        int status;
        const char* body;
    } cases[] = {
        // A redirect read to its end and then closed by us counts twice: the third ends it.
        {"302 with length", "HTTP/1.0 302 Found\r\nLocation: /n\r\nContent-Length: 4\r\n\r\nbody",
         3, 302, "body"},
        {"302 without length", "HTTP/1.0 302 Found\r\nLocation: /n\r\n\r\n", 3, 302, ""},
        // A body that runs to the server's close counts once: five are followed.
        {"307 without length", "HTTP/1.0 307 Temporary Redirect\r\nLocation: n\r\n\r\nbody", 6, 307,
         "body"},
    };
    for (const auto& c : cases) {
        // The one scripted reply answers every connection here, so each redirect leads to another
        // redirect until the limit ends the chain.
        FakeHttpServer server({reply(c.redirect)});
        Fixture f;
        f.get(server.url("/start"));
        EXPECT_FALSE(f.raised) << c.name;
        EXPECT_EQ(server.connections(), c.connections) << c.name;
        // The redirect status is kept without raising once the limit stops the chain.
        EXPECT_EQ(f.client.StatusCode(), c.status) << c.name;
        // The last redirect's own body is the answer.
        EXPECT_EQ(f.body.str(), c.body) << c.name;
    }
}

// Three redirects without a body length count twice each, so after the third the count is 6 and
// the handler is called; allowing it lets the fourth request fetch the 200 reply.
TEST(HttpClient, ExceededHandlerMayAllowMoreRelocations) {
    FakeHttpServer server({reply("HTTP/1.0 302 Found\r\nLocation: /n\r\n\r\n"),
                           reply("HTTP/1.0 302 Found\r\nLocation: /n\r\n\r\n"),
                           reply("HTTP/1.0 302 Found\r\nLocation: /n\r\n\r\n"),
                           reply("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone")});
    Fixture f;
    std::vector<int> counts;
    // The handler gets the current count and may set allow to go on following.
    f.client.OnLocationChangeExceeded = [&](int count, bool& allow) {
        counts.push_back(count);
        allow = true;
    };
    f.get(server.url("/start"));
    EXPECT_EQ(f.client.StatusCode(), 200);
    EXPECT_EQ(f.body.str(), "done");
    // Called only once: no further redirect comes after the one it allowed.
    EXPECT_EQ(counts, (std::vector<int>{6}));
}

// An https Location is followed (over TLS); only other protocols are not implemented.
TEST(HttpClient, HttpsLocationIsFollowedOtherProtocolsAreNot) {
    // Nothing listens on this port, so the connect error shows that the https Location was
    // attempted rather than refused as an unsupported protocol.
    const int closedPort = testing_support::freeLoopbackPort();
    FakeHttpServer server({reply("HTTP/1.0 301 Moved\r\nLocation: https://127.0.0.1:" +
                                 std::to_string(closedPort) + "/secure\r\n\r\n")});
    Fixture f;
    f.get(server.url("/plain"));
    EXPECT_TRUE(f.raised);
    EXPECT_EQ(f.raisedCode, 404);
    EXPECT_EQ(f.raisedText, "Connection refused (Error #10061)");
    // Location() keeps the https target even though the request to it failed.
    EXPECT_EQ(f.client.Location(), "https://127.0.0.1:" + std::to_string(closedPort) + "/secure");

    Fixture other;
    // An ftp URL fails at once with 501 and the protocol named in the text.
    other.get("ftp://127.0.0.1/file");
    EXPECT_TRUE(other.raised);
    EXPECT_EQ(other.raisedCode, 501);
    EXPECT_EQ(other.raisedText, "Protocol \"ftp\" not implemented");
}

TEST(HttpClient, SilentServerTimesOut) {
    // A reply with no pieces that keeps the connection open: the server stays silent.
    FakeHttpServer server({FakeReply{{}, false}});
    Fixture f;
    f.client.Timeout = 1;
    QElapsedTimer clock;
    clock.start();
    f.get(server.url("/"));
    EXPECT_TRUE(f.raised);
    EXPECT_EQ(f.raisedText, "Request timed out");
    EXPECT_EQ(f.raisedCode, 404);
    // At least about one second with Timeout = 1, and well under the five seconds allowed here.
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(f.client.State(), THttpState::httpReady);
}

// An asynchronous GET has the same silence limit as a blocking one: it ends on its own and
// reports it, without anybody waiting for it.
TEST(HttpClient, SilentServerEndsAnAsynchronousGetToo) {
    // Only the status line arrives, then silence: the limit applies after part of the header, too.
    FakeHttpServer server({FakeReply{{"HTTP/1.0 200 OK\r\n"}, false}});
    Fixture f;
    f.client.Timeout = 1;
    std::vector<std::pair<THttpRequest, int>> done;
    f.client.OnRequestDone = [&](THttpRequest request, int error) {
        done.emplace_back(request, error);
    };
    QElapsedTimer clock;
    clock.start();
    f.client.URL = server.url("/");
    f.client.GetAsync();
    // Waits up to five seconds for OnRequestDone to have run; nothing else drives the request.
    ASSERT_TRUE(waitFor([&] { return !done.empty(); }, std::chrono::seconds(5)));
    EXPECT_GE(clock.elapsed(), 900);
    // The same request and error pair that an aborted request reports below.
    EXPECT_EQ(done[0], std::make_pair(THttpRequest::httpGET, 3));
    EXPECT_EQ(f.client.StatusCode(), 404);
    EXPECT_EQ(f.client.ReasonPhrase(), "Request timed out");
    EXPECT_EQ(f.client.State(), THttpState::httpReady);
}

// The probe server is destroyed at the end of the block, so its port is closed when the client
// connects.
TEST(HttpClient, RefusedConnectionFails) {
    // A port that was free a moment ago: nothing listens there.
    int port;
    {
        FakeHttpServer probe({reply("")});
        port = probe.port();
    }
    Fixture f;
    f.get("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(f.raised);
    EXPECT_EQ(f.raisedCode, 404);
    EXPECT_EQ(f.raisedText, "Connection refused (Error #10061)");
}

// Covers the busy error, Abort's effect on the client, and the later OnRequestDone report.
TEST(HttpClient, BusyAbortAndDone) {
    FakeHttpServer server({FakeReply{{}, false}});
    Fixture f;
    std::vector<std::pair<THttpRequest, int>> done;
    f.client.OnRequestDone = [&](THttpRequest request, int error) {
        done.emplace_back(request, error);
    };
    f.client.URL = server.url("/");
    f.client.GetAsync();
    try {
        // A second request while the first is still pending raises error code 1 and starts
        // nothing.
        f.client.GetAsync();
        ADD_FAILURE() << "a second request started";
    } catch (const EHttpException& e) {
        EXPECT_STREQ(e.what(), "HTTP component HttpClient is busy");
        EXPECT_EQ(e.ErrorCode(), 1);
    }
    // Waiting for the connection makes sure Abort meets a request that has really started.
    ASSERT_TRUE(waitFor([&] { return server.connections() == 1; }));
    f.client.Abort();
    // State, status and reason are already set when Abort returns; OnRequestDone is awaited
    // separately below.
    EXPECT_EQ(f.client.State(), THttpState::httpReady);
    EXPECT_EQ(f.client.StatusCode(), 404);
    EXPECT_EQ(f.client.ReasonPhrase(), "Connection aborted on request");
    ASSERT_TRUE(waitFor([&] { return !done.empty(); }));
    EXPECT_EQ(done[0], std::make_pair(THttpRequest::httpGET, 3));
}

// The timer fires while Get is still blocked, so Get must keep the Qt event loop running while it
// waits.
TEST(HttpClient, CancelFromTheEventLoopEndsABlockingGet) {
    FakeHttpServer server({FakeReply{{}, false}});
    Fixture f;
    QTimer::singleShot(200, [&] { f.client.Abort(); });
    f.get(server.url("/"));
    EXPECT_TRUE(f.raised);
    EXPECT_EQ(f.raisedText, "Connection aborted on request");
}

// An unsupported version raises code 5 and leaves RequestVer at "1.0"; a URL holding CR and LF
// makes the request fail.
TEST(HttpClient, RefusesUnsupportedVersionsAndControlBytesInTheUrl) {
    Fixture f;
    try {
        f.client.SetRequestVer("2.0");
        ADD_FAILURE();
    } catch (const EHttpException& e) {
        EXPECT_STREQ(e.what(), "Insupported HTTP version");
        EXPECT_EQ(e.ErrorCode(), 5);
    }
    EXPECT_EQ(f.client.RequestVer(), "1.0");
    f.get("http://127.0.0.1:1/a\r\nX-Forged: 1");
    EXPECT_TRUE(f.raised);
    EXPECT_EQ(f.client.State(), THttpState::httpReady);
}

// Each URL fails before any reply: a missing host and a port that is no number give 404, an
// unknown scheme gives 501.
TEST(HttpClient, RequestsThatCannotStartFail) {
    struct Case {
        const char* url;
        int code;
        const char* reasonStart;
    } cases[] = {
        {"http:///no-host", 404, "DNS lookup: invalid host name."},
        {"http://127.0.0.1:no-such-service/", 404, "can't connect: "},
        {"gopher://127.0.0.1/", 501, "Protocol \"gopher\" not implemented"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.get(c.url);
        EXPECT_TRUE(f.raised) << c.url;
        EXPECT_EQ(f.raisedCode, c.code) << c.url;
        // rfind with position 0 only matches at the start, so this checks that the text begins
        // with reasonStart.
        EXPECT_EQ(f.raisedText.rfind(c.reasonStart, 0), 0u) << c.url << ": " << f.raisedText;
        EXPECT_EQ(f.client.State(), THttpState::httpReady) << c.url;
    }
}

// Setting the termination flag from the event loop ends a blocking Get with the same text as
// Abort.
TEST(HttpClient, TerminatingApplicationAbortsTheWait) {
    FakeHttpServer server({FakeReply{{}, false}});
    Fixture f;
    QTimer::singleShot(200, [] { vaultry::setApplicationTerminating(true); });
    f.get(server.url("/"));
    // The flag is cleared straight after Get so it does not reach later tests.
    vaultry::setApplicationTerminating(false);
    EXPECT_TRUE(f.raised);
    EXPECT_EQ(f.raisedCode, 404);
    EXPECT_EQ(f.raisedText, "Connection aborted on request");
}
