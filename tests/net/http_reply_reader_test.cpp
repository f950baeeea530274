/*
 * Tests THttpReplyReader on its own, copying bytes into the buffer that readPtr and readSize offer
 * and then calling received(n), and recording the reader's callbacks in a RecordingSink. The sink
 * learns Location values, the header's end, a reply with no body, the body's start, its bytes, and
 * completion or failure, each logged as a letter in events. The table cases run at read sizes of
 * 1, 7 and 100000 bytes to show that the outcome does not depend on how the reply is split.
 * Further tests check recorded header fields, over-long header lines, connectionClosed on input
 * the server did not end, and reset.
 */
#include "net/http_reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using vaultry::THttpReplyReader;
using vaultry::THttpReplySink;
using Phase = THttpReplyReader::Phase;

namespace {

// Logs each callback so a test can compare the sequence as one string.
struct RecordingSink : THttpReplySink {
    std::string body;
    std::string events; // E header end, N no body, B body begins, C complete, F failed
    // One entry per Location value the reader reports, without its leading spaces.
    std::vector<std::string> locations;
    std::string failure;

    void replyLocation(const std::string& value) override { locations.push_back(value); }
    void replyHeaderEnd() override { events += 'E'; }
    void replyNoBody() override { events += 'N'; }
    void replyBodyBegin() override { events += 'B'; }
    void replyBody(const char* data, std::size_t length) override { body.append(data, length); }
    void replyBodyComplete() override { events += 'C'; }
    void replyFailed(const std::string& reason) override {
        events += 'F';
        // Keeps the reason of the last failure.
        failure = reason;
    }
};

// Feeds the reply as a socket would deliver it, at most `step` bytes per read.
void feed(THttpReplyReader& reader, const std::string& bytes, std::size_t step) {
    // For example, with step 7 a 10-byte reply goes in as 7 bytes and then 3, as long as the
    // reader offers that much room.
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Never copies more than the reader's free space, so a large step is limited by readSize.
        const std::size_t n = std::min({step, reader.readSize(), bytes.size() - at});
        std::memcpy(reader.readPtr(), bytes.data() + at, n);
        reader.received(n);
        at += n;
    }
}

// 1 splits every token, 7 splits lines in the middle, and 100000 delivers most replies in one
// read.
const std::size_t kSteps[] = {1, 7, 100000};

// requestVer is passed to reset before feeding; closeAfterReply is what the reader reports once
// the reply is read.
struct ReaderCase {
    const char* name;
    std::string reply;
    int status;
    const char* reason;
    const char* body;
    Phase phase;
    const char* events;
    const char* requestVer = "1.0";
    bool closeAfterReply = true;
};

// A body that only the close can end stays in Phase::Body with events "EB", since feed never
// reports a close; a bad Content-Length fails with "F" alone, while a bad chunk size fails after
// "EB".
const ReaderCase kCases[] = {
    {"length ends the body, excess ignored",
     "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "OK", "hello", Phase::Done,
     "EBC"},
    {"LF-only lines", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", 200, "OK", "abc", Phase::Done,
     "EBC"},
    {"no length: body until the close", "HTTP/1.0 200 OK\r\n\r\nall of it\r\nand more", 200, "OK",
     "all of it\r\nand more", Phase::Body, "EB"},
    {"length that is no number: until the close",
     "HTTP/1.0 200 OK\r\nContent-Length: five\r\n\r\nabcdefg", 200, "OK", "abcdefg", Phase::Body,
     "EB"},
    {"chunked, two chunks, extension and trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n7\r\n, "
     "world\r\n0\r\nX-Trailer: t\r\n\r\n",
     200, "OK", "hello, world", Phase::Done, "EBC"},
    {"chunked wins over a length beside it",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3\r\nabc\r\n0\r\n\r\n",
     200, "OK", "abc", Phase::Done, "EBC"},
    {"sixteen hex digits are still a chunk size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000002\r\nhi\r\n0\r\n\r\n",
     200, "OK", "hi", Phase::Done, "EBC"},
    {"seventeen hex digits fail",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nhi\r\n", 200, "OK",
     "", Phase::Failed, "EBF"},
    {"chunk size without digits fails",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n", 200, "OK", "",
     Phase::Failed, "EBF"},
    {"negative length fails", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc", 200, "OK", "",
     Phase::Failed, "F"},
    {"overflowing length fails",
     "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", 200, "OK", "",
     Phase::Failed, "F"},
    {"100 Continue, then the real reply",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "OK", "ok",
     Phase::Done, "EBC"},
    {"an interim reply's length does not carry over",
     "HTTP/1.1 100 Continue\r\nContent-Length: 2\r\n\r\nHTTP/1.1 200 OK\r\n\r\nabcdef", 200, "OK",
     "abcdef", Phase::Body, "EB"},
    {"<HTML> after an interim reply with a length",
     "HTTP/1.1 100 Continue\r\nContent-Length: 2\r\n\r\n<html>abcdef\r\nxyz", 0, "",
     "<html>abcdefxyz", Phase::Body, "B"},
    {"<HTML> first line: all body, no status", "<HtMl><body>\r\nrest</body>", 0, "",
     "<HtMl><body>rest</body>", Phase::Body, "B"},
    {"302 without length has no body",
     "HTTP/1.0 302 Moved Temporarily\r\nLocation: /x\r\n\r\nignored", 302, "Moved Temporarily", "",
     Phase::Done, "EN"},
    {"401 without length has no body", "HTTP/1.0 401 Unauthorized\r\n\r\n", 401, "Unauthorized", "",
     Phase::Done, "EN"},
    {"zero length has no body, whatever the status", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
     200, "OK", "", Phase::Done, "EN"},
    {"404 keeps its body", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404,
     "Not Found", "gone", Phase::Done, "EBC"},
    {"unknown first line sets nothing", "ICY 200 OK\r\n\r\n", 0, "", "", Phase::Done, "EN"},
    {"keep-alive keeps a 1.0 connection",
     "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", 200, "OK", "",
     Phase::Done, "EN", "1.0", false},
    {"1.1 to 1.1 stays open", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", "",
     Phase::Done, "EN", "1.1", false},
    {"1.1 to a 1.0 server closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", "",
     Phase::Done, "EN", "1.1", true},
    {"close wins for 1.1", "HTTP/1.1 200 OK\r\nConnection:  CLOSE \r\nContent-Length: 0\r\n\r\n",
     200, "OK", "", Phase::Done, "EN", "1.1", true},
};

} // namespace

// Every case runs at every read size with a fresh reader and sink, and the name and step are
// printed with any failed check.
TEST(HttpReplyReader, ReadsEveryKindOfReplyAtAnyReadSize) {
    for (const auto& c : kCases) {
        for (std::size_t step : kSteps) {
            RecordingSink sink;
            THttpReplyReader reader(sink);
            // Each case's request version decides, together with the reply, whether the connection
            // stays open.
            reader.reset(c.requestVer);
            feed(reader, c.reply, step);
            const std::string where = std::string(c.name) + ", step " + std::to_string(step);
            EXPECT_EQ(reader.statusCode(), c.status) << where;
            EXPECT_EQ(reader.reasonPhrase(), c.reason) << where;
            EXPECT_EQ(sink.body, c.body) << where;
            EXPECT_EQ(reader.phase(), c.phase) << where;
            EXPECT_EQ(sink.events, c.events) << where;
            EXPECT_EQ(reader.closeAfterReply(), c.closeAfterReply) << where;
        }
    }
}

// Fed 3 bytes at a time without reset: a newly built reader is ready to read.
TEST(HttpReplyReader, RecordsFieldsAndHeaderLines) {
    RecordingSink sink;
    THttpReplyReader reader(sink);
    feed(reader,
         "HTTP/1.1 100 Continue\r\nX-Dropped: 1\r\n\r\n"
         "HTTP/1.1 301 Moved\r\nContent-Type: Text/HTML\r\nLocation:   /new place\r\n"
         "Content-Length:  12 \r\n\r\n",
         3);
    // The interim 100 reply's lines are dropped; header() holds only the final reply's lines, as
    // received.
    EXPECT_EQ(reader.header(),
              (std::vector<std::string>{"HTTP/1.1 301 Moved", "Content-Type: Text/HTML",
                                        "Location:   /new place", "Content-Length:  12 "}));
    EXPECT_EQ(reader.serverVersion(), "1.1");
    // The content type is lowercased, and the Content-Length value is read in spite of its spaces.
    EXPECT_EQ(reader.contentType(), "text/html");
    EXPECT_EQ(reader.contentLength(), 12);
    EXPECT_EQ(sink.locations, std::vector<std::string>{"/new place"});
    // Twelve body bytes are announced and none arrive, so the body is still incomplete.
    EXPECT_TRUE(reader.bodyIncomplete());
}

// A header line longer than the buffer is cut at the buffer size; the lines after it are read.
TEST(HttpReplyReader, CutsAnOverLongHeaderLineAndCarriesOn) {
    const std::string longLine = "X-Long: " + std::string(20000, 'a');
    for (std::size_t step : kSteps) {
        RecordingSink sink;
        THttpReplyReader reader(sink);
        feed(reader, "HTTP/1.0 200 OK\r\n" + longLine + "\r\nContent-Length: 2\r\n\r\nok", step);
        ASSERT_EQ(reader.header().size(), 3u) << step;
        // The over-long line is kept up to BufferSize bytes and the rest of it is dropped.
        EXPECT_EQ(reader.header()[1], longLine.substr(0, THttpReplyReader::BufferSize)) << step;
        EXPECT_EQ(reader.header()[2], "Content-Length: 2") << step;
        EXPECT_EQ(sink.body, "ok") << step;
        EXPECT_EQ(reader.phase(), Phase::Done) << step;
    }
}

// At the close, a first line the server did not end is still read; nothing after it is.
TEST(HttpReplyReader, TheCloseReadsAnUnendedFirstLine) {
    const struct {
        const char* name;
        const char* reply;
        int status;
        const char* body;
        Phase phase;
        // headerBegun tells whether a whole first line was read.
        bool headerBegun; // a line was read
    } cases[] = {
        {"<HTML> line: all body", "<HTML>ok,CAN_CONNECT_YES,abc,abc,end", 0,
         "<HTML>ok,CAN_CONNECT_YES,abc,abc,end", Phase::Body, true},
        {"status line: a header that began", "HTTP/1.0 200 OK", 200, "", Phase::Header, true},
        {"a field cut after the status line stays unread", "HTTP/1.0 302 Found\r\nLocation: /ad",
         302, "", Phase::Header, true},
        {"a lone CR is no line", "\r", 0, "", Phase::Header, false},
        {"nothing", "", 0, "", Phase::Header, false},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        THttpReplyReader reader(sink);
        feed(reader, c.reply, 100000);
        // Reports the close after every byte has been fed.
        reader.connectionClosed();
        EXPECT_EQ(reader.statusCode(), c.status) << c.name;
        EXPECT_EQ(sink.body, c.body) << c.name;
        EXPECT_EQ(reader.phase(), c.phase) << c.name;
        EXPECT_EQ(reader.headerBegun(), c.headerBegun) << c.name;
        // The cut Location field is never reported, so no redirect target reaches the sink.
        EXPECT_TRUE(sink.locations.empty()) << c.name;
    }
}

// Reset is called partway through a body: the first reply has sent "go" of its 4 bytes.
TEST(HttpReplyReader, ResetStartsAFreshReply) {
    RecordingSink sink;
    THttpReplyReader reader(sink);
    feed(reader, "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\nContent-Type: a\r\n\r\ngo", 100);
    reader.reset("1.0");
    EXPECT_EQ(reader.statusCode(), 0);
    EXPECT_TRUE(reader.header().empty());
    // -1 means no length is known.
    EXPECT_EQ(reader.contentLength(), -1);
    EXPECT_EQ(reader.contentType(), "");
    EXPECT_EQ(reader.rcvdCount(), 0);
    feed(reader, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 100);
    EXPECT_EQ(reader.statusCode(), 200);
    // The sink is not reset with the reader, so it holds the old "go" followed by the new "x".
    EXPECT_EQ(sink.body, "gox");
}
