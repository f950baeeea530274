/*
 * Turns the bytes of one HTTP reply into sink callbacks and parsed fields. The caller reads socket
 * data into readPtr() and reports the count through received(), which collects it in a fixed
 * buffer. process() splits that buffer at line feeds: the first line goes to statusLine, later
 * ones to headerField, and an empty line to headerEnd. headerEnd chooses no body, a body with a
 * length, a chunked body, or a body that runs to the close. Body bytes pass through bodyBytes, and
 * chunkBytes for chunked replies, to emitBody. complete() or fail() ends the reply, and reset()
 * must run before the next one.
 */
#include "net/http_reply_reader.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace vaultry {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

enum class LengthValue { Valid, NotANumber, Invalid };

// A decimal content length. Text that is no number at all means "no length"; a negative or
// overflowing number is a lie the body cannot be read by.
LengthValue parseContentLength(const std::string& text, long long& value) {
    std::size_t i = 0;
    // One sign is allowed. "+12" parses to 12, while "-12" passes the digit check and is then
    // refused as Invalid. A bare sign or empty text is NotANumber.
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        i = 1;
    if (i >= text.size() || !std::all_of(text.begin() + static_cast<long>(i), text.end(), isDigit))
        return LengthValue::NotANumber;
    if (text[0] == '-')
        return LengthValue::Invalid;
    long long result = 0;
    for (; i < text.size(); ++i) {
        const int digit = text[i] - '0';
        // The check comes before the multiply, so result * 10 + digit never passes the long long
        // maximum; a 20-digit length ends as Invalid.
        if (result > (std::numeric_limits<long long>::max() - digit) / 10)
            return LengthValue::Invalid;
        result = result * 10 + digit;
    }
    // value is written only on Valid, so the caller's default survives every other outcome.
    value = result;
    return LengthValue::Valid;
}

// These statuses end at the header when no Content-Length is given: a 304 with no length is done
// at once, while a 200 with none reads to the close. A given length still wins, so a 204 with
// Content-Length: 5 reads five bytes.
bool statusHasNoBody(int code) {
    return code < 200 || code == 204 || code == 301 || code == 302 || code == 304 || code == 401 ||
           code == 407;
}

} // namespace

THttpReplyReader::THttpReplyReader(THttpReplySink& sink) : m_sink(sink) {
    // Starts ready for a reply to an HTTP/1.0 request, which closes after the reply.
    reset("1.0");
}

// Clears every per-reply field, including the chunk parser and the buffered bytes, so nothing left
// from an earlier reply is read into the next.
void THttpReplyReader::reset(const std::string& requestVer) {
    m_requestVer = requestVer;
    m_phase = Phase::Header;
    m_fill = 0;
    m_lineCount = 0;
    m_statusCode = 0;
    m_reasonPhrase.clear();
    m_serverVersion.clear();
    m_header.clear();
    m_contentLength = -1;
    m_contentType.clear();
    m_transferEncoding.clear();
    m_chunked = false;
    // Only a 1.0 request starts out closing; the status line and Connection headers can change
    // this later.
    m_closeAfterReply = requestVer == "1.0";
    m_rcvdCount = 0;
    m_chunkState = THttpChunkState::httpChunkGetSize;
    m_chunkSize = 0;
    m_chunkRcvd = 0;
    m_chunkDigits = 0;
}

char* THttpReplyReader::readPtr() {
    // While the buffer has room, reads land right after the buffered bytes; once it is full they
    // go to the small m_overflow area that takeOverflowRead handles.
    return m_fill < BufferSize ? m_buffer + m_fill : m_overflow;
}

std::size_t THttpReplyReader::readSize() const {
    return m_fill < BufferSize ? BufferSize - m_fill : OverflowReadSize;
}

void THttpReplyReader::received(std::size_t count) {
    // Once the reply is done or failed, further bytes are dropped.
    if (m_phase == Phase::Done || m_phase == Phase::Failed) {
        m_fill = 0;
        return;
    }
    if (m_fill == BufferSize) {
        // A full buffer means the read went to m_overflow, so the count is capped at that area's
        // size.
        takeOverflowRead(std::min(count, OverflowReadSize));
        return;
    }
    // The cap keeps m_fill at or below BufferSize even if the caller reports more bytes than
    // readSize() allowed.
    m_fill += std::min(count, BufferSize - m_fill);
    process();
}

void THttpReplyReader::connectionClosed() {
    // Only the first line: a later one cut by the close may be a field cut short (a Location
    // that names another place), and such a header stays one that was cut.
    if (m_phase != Phase::Header || m_fill == 0 || m_lineCount > 0)
        return;
    // The buffer has no line feed here, so all of it is the one unended line; emptying it before
    // the line is handled keeps those bytes from being seen again.
    std::string line(m_buffer, std::min(m_fill, BufferSize));
    m_fill = 0;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // A lone CR is no empty line: it cannot end a header that the close cut.
    if (!line.empty())
        headerLine(line);
}

bool THttpReplyReader::bodyIncomplete() const {
    // Done replies give false, so true means the reply stopped inside a body whose end is known. A
    // body with neither length nor chunks has no end to miss and also gives false.
    if (m_phase != Phase::Body)
        return false;
    return m_chunked || m_contentLength >= 0;
}

void THttpReplyReader::setStatus(int code, const std::string& reason) {
    m_statusCode = code;
    m_reasonPhrase = reason;
}

void THttpReplyReader::takeOverflowRead(std::size_t count) {
    // A read without a line feed is dropped and the buffer stays full, so the next read lands in
    // m_overflow again. Example: a 9000-byte header line keeps its first 8190 bytes; when a read
    // holds the line feed, the bytes after it (at most 24) move to the buffer start and parsing
    // goes on.
    const char* lf = static_cast<const char*>(std::memchr(m_overflow, '\n', count));
    if (!lf)
        return;
    // The full buffer is the (cut) line; what follows the line feed starts the next one.
    std::string line(m_buffer, m_fill);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::size_t rest = count - static_cast<std::size_t>(lf - m_overflow) - 1;
    std::memcpy(m_buffer, lf + 1, rest);
    m_fill = rest;
    headerLine(line);
    process();
}

void THttpReplyReader::consume(std::size_t count) {
    // Drops count bytes from the front of the buffer; count must not exceed m_fill.
    std::memmove(m_buffer, m_buffer + count, m_fill - count);
    m_fill -= count;
}

void THttpReplyReader::process() {
    while (m_phase == Phase::Header) {
        const char* lf = static_cast<const char*>(std::memchr(m_buffer, '\n', m_fill));
        if (!lf)
            return;
        std::size_t length = static_cast<std::size_t>(lf - m_buffer);
        // One CR before the line feed is cut: "OK\r\n" gives "OK".
        std::string line(m_buffer,
                         length > 0 && m_buffer[length - 1] == '\r' ? length - 1 : length);
        // The line leaves the buffer before it is handled, because a header end that starts the
        // body makes bodyBytes read from the buffer start.
        consume(length + 1);
        headerLine(line);
    }
    // Leaving the loop in Done or Failed drops whatever is left, such as bytes after a body of
    // known length.
    if (m_phase == Phase::Body)
        bodyBytes();
    else
        m_fill = 0;
}

void THttpReplyReader::headerLine(const std::string& line) {
    // The first line of each reply, or of the reply after a 100, is the status line. Unless it
    // starts an HTML body, it then falls through, so it is also stored in m_header and reported to
    // the sink like a field.
    if (m_lineCount++ == 0) {
        statusLine(line);
        if (m_phase != Phase::Header)
            return;
    }
    if (line.empty()) {
        headerEnd();
        return;
    }
    m_header.push_back(line);
    m_sink.replyHeaderLine(line);
    headerField(line);
}

void THttpReplyReader::statusLine(const std::string& line) {
    // The comparison ignores case, so "<HTML><head>" also counts.
    if (line.size() >= 6 && lowerCase(line.substr(0, 6)) == "<html>") {
        // A server that skips the header: everything, this line included, is the body.
        if (m_contentType.empty())
            m_contentType = "text/html";
        m_contentLength = -1;
        m_chunked = false;
        m_phase = Phase::Body;
        m_sink.replyBodyBegin();
        // The line goes out without its line ending.
        emitBody(line.data(), line.size());
        return;
    }
    // Any other first line sets neither version nor status, so m_statusCode stays 0.
    if (line.rfind("HTTP/1.0", 0) != 0 && line.rfind("HTTP/1.1", 0) != 0)
        return;
    // Characters 5 to 7, giving "1.1" for "HTTP/1.1 200 OK".
    m_serverVersion = line.substr(5, 3);
    // A 1.0 request always closes, and a 1.1 request closes only when the server answers in 1.0.
    // Any other request version keeps the earlier value.
    if (m_requestVer == "1.0")
        m_closeAfterReply = true;
    else if (m_requestVer == "1.1")
        m_closeAfterReply = m_serverVersion == "1.0";
    // Scanning starts at index 9, after the version and its space. Example: "HTTP/1.1 404 Not
    // Found" gives at 9, code 404, and the reason "Not Found" from index 13.
    std::size_t at = 9;
    while (at < line.size() && !isDigit(line[at]))
        ++at;
    if (at >= line.size())
        return;
    int code = 0;
    // At most three digits are read.
    for (std::size_t i = at; i < at + 3 && i < line.size() && isDigit(line[i]); ++i)
        code = code * 10 + (line[i] - '0');
    m_statusCode = code;
    m_reasonPhrase = at + 4 <= line.size() ? line.substr(at + 4) : std::string();
}

void THttpReplyReader::headerField(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = lowerCase(line.substr(0, colon));
    std::size_t start = colon + 1;
    // Only spaces are skipped and trailing text is kept; each branch below trims as it needs.
    while (start < line.size() && line[start] == ' ')
        ++start;
    const std::string value = line.substr(start);
    // A later Content-Length replaces an earlier one. Text such as "unknown" makes the length
    // unknown again, while "-1" fails the reply.
    if (name == "content-length") {
        long long length = -1;
        switch (parseContentLength(trimText(value), length)) {
        case LengthValue::Valid:
            m_contentLength = length;
            break;
        case LengthValue::NotANumber:
            m_contentLength = -1;
            break;
        case LengthValue::Invalid:
            fail("Invalid content length");
            break;
        }
    } else if (name == "transfer-encoding") {
        m_transferEncoding = lowerCase(value);
        // Only the exact word counts, so "gzip, chunked" is not read as chunked.
        m_chunked = trimText(m_transferEncoding) == "chunked";
    } else if (name == "content-type") {
        m_contentType = lowerCase(value);
    } else if (name == "connection" || name == "proxy-connection") {
        // Words other than close and keep-alive leave the earlier choice in place, and the last
        // such header wins.
        const std::string word = lowerCase(trimText(value));
        if (word == "close")
            m_closeAfterReply = true;
        else if (word == "keep-alive")
            m_closeAfterReply = false;
    } else if (name == "location") {
        // The value goes out as sent: case is kept and only leading spaces are removed.
        m_sink.replyLocation(value);
    }
}

void THttpReplyReader::headerEnd() {
    // A 1.1 server's 100 reply is followed by the real reply; resetting m_lineCount makes the next
    // line a status line again. The server version and the close choice are kept.
    if (m_serverVersion == "1.1" && m_statusCode == 100) {
        // Nothing of the interim reply may shape the real one.
        m_header.clear();
        m_lineCount = 0;
        m_statusCode = 0;
        m_reasonPhrase.clear();
        m_contentLength = -1;
        m_contentType.clear();
        m_transferEncoding.clear();
        m_chunked = false;
        return;
    }
    // The sink hears of the end first, and the body is chosen below only if the reader is still in
    // the header once the callback returns.
    m_sink.replyHeaderEnd();
    if (m_phase != Phase::Header)
        return;
    // A chunked body carries its own end; a length beside it would cut the chunk stream.
    const long long length = m_chunked ? -1 : m_contentLength;
    // Example: Content-Length: 0 is done at once, a 304 with no length is done, and a 200 with no
    // length reads until the close.
    if (length == 0 || (length < 0 && statusHasNoBody(m_statusCode))) {
        m_phase = Phase::Done;
        m_fill = 0;
        m_sink.replyNoBody();
        return;
    }
    m_phase = Phase::Body;
    m_sink.replyBodyBegin();
}

void THttpReplyReader::bodyBytes() {
    if (m_fill == 0)
        return;
    if (m_chunked) {
        // The buffer is emptied first because all of it goes to the chunk parser, whose state
        // holds the place in a chunk from one call to the next.
        const std::size_t length = m_fill;
        m_fill = 0;
        chunkBytes(m_buffer, length);
        return;
    }
    std::size_t take = m_fill;
    if (m_contentLength >= 0) {
        // Example: with length 10, 7 received and 8 buffered, take is 3; the body completes and
        // complete() drops the other 5. Without a length, everything buffered goes out and the
        // body ends only at the close.
        const long long remaining = std::max(0LL, m_contentLength - m_rcvdCount);
        take =
            static_cast<std::size_t>(std::min<long long>(static_cast<long long>(take), remaining));
    }
    emitBody(m_buffer, take);
    consume(take);
    if (m_contentLength >= 0 && m_rcvdCount >= m_contentLength)
        complete();
}

void THttpReplyReader::chunkBytes(const char* data, std::size_t length) {
    // The state lives in m_chunkState, so a size line or a chunk may be split over any number of
    // reads. For "5\r\nhello\r\n0\r\n\r\n": the size 5 is read, the rest of its line is skipped,
    // "hello" is emitted and its CRLF skipped, then size 0 skips one more line and the reply
    // completes.
    std::size_t i = 0;
    while (m_phase == Phase::Body) {
        switch (m_chunkState) {
        case THttpChunkState::httpChunkGetSize: {
            if (i >= length)
                return;
            const int digit = hexDigitValue(data[i]);
            // The first non-hex byte ends the size (a CR, or a ';' before an extension). A size
            // line with no digit at all fails.
            if (digit < 0) {
                if (m_chunkDigits == 0) {
                    fail("Invalid chunk size");
                    return;
                }
                m_chunkState = THttpChunkState::httpChunkGetExt;
                break;
            }
            // A 17th digit fails, so the 64-bit size cannot overflow.
            if (++m_chunkDigits > MaxChunkSizeDigits) {
                fail("Invalid chunk size");
                return;
            }
            m_chunkSize = m_chunkSize * 16 + static_cast<std::uint64_t>(digit);
            ++i;
            break;
        }
        case THttpChunkState::httpChunkGetExt:
            if (i >= length)
                return;
            // Everything up to the line feed is skipped, extensions and the CR alike.
            if (data[i++] == '\n') {
                m_chunkRcvd = 0;
                // A zero size has no data, so it goes straight to skipping the line that ends the
                // body.
                m_chunkState = m_chunkSize == 0 ? THttpChunkState::httpChunkSkipDataEnd
                                                : THttpChunkState::httpChunkGetData;
            }
            break;
        case THttpChunkState::httpChunkGetData: {
            const std::uint64_t want = m_chunkSize - m_chunkRcvd;
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(want, length - i));
            if (take > 0) {
                emitBody(data + i, take);
                i += take;
                m_chunkRcvd += take;
            }
            // Returns in the middle of a chunk when the input runs out; m_chunkRcvd keeps the
            // place.
            if (m_chunkRcvd < m_chunkSize)
                return;
            m_chunkState = THttpChunkState::httpChunkSkipDataEnd;
            break;
        }
        case THttpChunkState::httpChunkSkipDataEnd:
            if (i >= length)
                return;
            // After data this skips its CRLF; after the last chunk it skips the line that ends the
            // body.
            if (data[i++] == '\n') {
                if (m_chunkSize == 0) {
                    m_chunkState = THttpChunkState::httpChunkDone;
                } else {
                    m_chunkState = THttpChunkState::httpChunkGetSize;
                    m_chunkSize = 0;
                    m_chunkDigits = 0;
                }
            }
            break;
        case THttpChunkState::httpChunkDone:
            // Reached on the loop's next turn after the last line feed, even with no input left.
            complete();
            return;
        }
    }
}

void THttpReplyReader::emitBody(const char* data, std::size_t length) {
    if (length == 0)
        return;
    // m_rcvdCount counts every body byte, a header-less HTML line included, and bodyBytes compares
    // it with the length.
    m_rcvdCount += static_cast<long long>(length);
    m_sink.replyBody(data, length);
}

void THttpReplyReader::complete() {
    m_phase = Phase::Done;
    // Emptying the buffer and leaving Body makes later received() calls discard their data until
    // reset().
    m_fill = 0;
    m_sink.replyBodyComplete();
}

void THttpReplyReader::fail(const std::string& reason) {
    m_phase = Phase::Failed;
    m_fill = 0;
    m_sink.replyFailed(reason);
}

} // namespace vaultry
