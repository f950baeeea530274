/*
 * Checks that FtpReplyReader cuts a byte stream into reply lines and marks each line with its code
 * and whether it ends a reply. Each table case is fed in pieces of 1, 3 and 4096 bytes, and every
 * split must give the same lines. Each piece goes through feed(), and every complete line is
 * drained with nextLine() before the next piece. Further tests cover a line longer than kMaxLine,
 * reset() dropping a half-read line, and the message() that a reply's final line gives.
 */
#include "net/ftp_reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vaultry::FtpReplyLine;
using vaultry::FtpReplyReader;

namespace {

// A copy of the three FtpReplyLine fields the tests compare; the defaulted == lets whole vectors
// of lines be compared in one EXPECT_EQ.
struct Cut {
    std::string text;
    int code;
    bool isFinal;
    bool operator==(const Cut&) const = default;
};

// Lets gtest print a failing line readably; isFinal is written as 0 or 1.
std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << "{\"" << c.text << "\", " << c.code << ", " << c.isFinal << "}";
}

// Feeds the input in pieces of the given size and collects every line.
std::vector<Cut> readAll(const std::string& input, bool acceptLF, std::size_t piece) {
    FtpReplyReader reader(acceptLF);
    std::vector<Cut> out;
    FtpReplyLine line;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t want = std::min(piece, input.size() - pos);
        // pos moves on by what feed() reports it took, not by what was offered, so any bytes it
        // left come back in the next round.
        pos += reader.feed(input.data() + pos, want);
        // One piece can finish several lines, so lines are drained until nextLine() has none
        // before more bytes go in.
        while (reader.nextLine(line)) {
            out.push_back({line.text, line.code, line.isFinal});
        }
    }
    return out;
}

struct ReaderCase {
    const char* name;
    std::string input;
    bool acceptLF;
    std::vector<Cut> lines;
};

class ReplyReaderTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReplyReaderTest, CutsAndClassifiesLines) {
    const ReaderCase& c = GetParam();
    // A 1-byte piece splits every CR from its LF across two feed() calls, 3 bytes splits a reply
    // code, and 4096 hands over the whole input at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        EXPECT_EQ(readAll(c.input, c.acceptLF, piece), c.lines) << "piece " << piece;
    }
}

// In these cases a line ends a reply only if it carries the code that opened a multi-line reply
// and has no dash after it; lines without a leading number get code 0. A bare LF ends a line only
// with acceptLF. The code is read after blanks and a sign, so " \t-12x" gives -12.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReplyReaderTest,
    testing::Values(
        ReaderCase{"single", "220 Ready\r\n", true, {{"220 Ready", 220, true}}},
        ReaderCase{"bare_lf",
                   "331 Password\n230 In\n",
                   true,
                   {{"331 Password", 331, true}, {"230 In", 230, true}}},
        ReaderCase{"bare_lf_not_a_line_end_without_acceptlf",
                   "211 a\nb\r\n",
                   false,
                   {{"211 a\nb", 211, true}}},
        ReaderCase{"trailing_crs_stripped", "200 OK\r\r\n", true, {{"200 OK", 200, true}}},
        ReaderCase{"multi_line_banner",
                   "220-Welcome\r\n220-second\r\nplain text\r\n220 Ready\r\n",
                   true,
                   {{"220-Welcome", 220, false},
                    {"220-second", 220, false},
                    {"plain text", 0, false},
                    {"220 Ready", 220, true}}},
        // A numbered line inside a multi-line reply is text, or the client falls out of step.
        ReaderCase{"numbered_line_inside_multi_line",
                   "211-Status\r\n 213 inner\r\n150 looks final\r\n211 End\r\n",
                   true,
                   {{"211-Status", 211, false},
                    {" 213 inner", 213, false},
                    {"150 looks final", 150, false},
                    {"211 End", 211, true}}},
        ReaderCase{"code_alone_closes",
                   "250-a\r\n250\r\n",
                   true,
                   {{"250-a", 250, false}, {"250", 250, true}}},
        ReaderCase{"text_line_outside_reply_is_intermediate",
                   "hello\r\n421 Bye\r\n",
                   true,
                   {{"hello", 0, false}, {"421 Bye", 421, true}}},
        ReaderCase{"code_after_blanks_and_sign", " \t-12x\r\n", true, {{" \t-12x", -12, false}}},
        ReaderCase{
            "empty_line", "\r\n226 Done\r\n", true, {{"", 0, false}, {"226 Done", 226, true}}}),
    [](const testing::TestParamInfo<ReaderCase>& row) { return std::string(row.param.name); });

// A 10004-byte line must come out as one line cut to kMaxLine bytes, and its tail must not become
// a second line. The 226 line after it must still parse, whichever piece size (7, 4096 or 20000)
// splits the input.
TEST(ReplyReader, OverLongLineIsCutAndTheNextLineStaysInStep) {
    std::string huge = "550 " + std::string(10000, 'x');
    std::string input = huge + "\r\n" + "226 Next\r\n";
    for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{20000}}) {
        auto lines = readAll(input, true, piece);
        ASSERT_EQ(lines.size(), 2u) << "piece " << piece;
        // Only the first kMaxLine bytes are kept as the text, yet the code 550 is still read from
        // them.
        EXPECT_EQ(lines[0].text, huge.substr(0, FtpReplyReader::kMaxLine));
        EXPECT_EQ(lines[0].code, 550);
        EXPECT_EQ(lines[1], (Cut{"226 Next", 226, true}));
    }
}

// The 17 bytes are "220-open\r\n" (10) plus "partial" (7). After the first line, "partial" waits
// for its line end and the 220 reply is still open.
TEST(ReplyReader, ResetDropsHalfLinesAndOpenReplies) {
    FtpReplyReader reader;
    reader.feed("220-open\r\npartial", 17);
    FtpReplyLine line;
    ASSERT_TRUE(reader.nextLine(line));
    reader.reset();
    reader.feed("220 fresh\r\n", 11);
    ASSERT_TRUE(reader.nextLine(line));
    EXPECT_EQ(line.text, "220 fresh");
    // Without reset() the text would be "partial220 fresh", because the pending bytes would join
    // the new line.
    EXPECT_TRUE(line.isFinal);
}

// What a failure's message quotes of a reply: a reply of one line as it stands; one of several
// lines by its first text, since servers end some replies with statistics that say nothing.
TEST(ReplyReader, MessageOfAReplyQuotesItsFirstText) {
    const struct {
        const char* name;
        const char* reply;
        const char* message;
    } cases[] = {
        {"one line", "550 No such file\r\n", "550 No such file"},
        {"pure-ftpd's aborted transfer",
         "451-Transfer aborted\r\n451 0.523 seconds (measured here), 236.25 Mbytes per second\r\n",
         "451 Transfer aborted"},
        {"first line without text", "530-\r\n530-Login incorrect.\r\n530 Bye\r\n",
         "530 Login incorrect."},
        {"lines inside without a code", "211-Status\r\n of the server\r\n211 End\r\n",
         "211 Status"},
        {"only the last line holds text", "421-\r\n421 Service closing\r\n", "421 Service closing"},
        {"a one-line reply after one of several", "250-a\r\n250 b\r\n200 OK\r\n", "200 OK"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
            FtpReplyReader reader;
            FtpReplyLine line;
            std::string message;
            const std::string input = c.reply;
            // Here pos moves by the piece size, so this loop does not use the count that feed()
            // returns.
            for (std::size_t pos = 0; pos < input.size(); pos += piece) {
                reader.feed(input.data() + pos, std::min(piece, input.size() - pos));
                while (reader.nextLine(line)) {
                    if (line.isFinal) {
                        // Only a final line's message() is kept. The cases show that it quotes the
                        // code with the first non-empty text of the whole reply, so "530-" is
                        // skipped for "530 Login incorrect.". They also show that a one-line reply
                        // read after a multi-line one quotes only itself.
                        message = line.message();
                    }
                }
            }
            EXPECT_EQ(message, c.message) << c.name << ", piece " << piece;
        }
    }
}

} // namespace
