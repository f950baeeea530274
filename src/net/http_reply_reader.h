#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vaultry {

// What the reply reader reports while it cuts the bytes of one HTTP reply apart.
class THttpReplySink {
public:
    virtual ~THttpReplySink() = default;
    virtual void replyHeaderLine(const std::string& /*line*/) {}
    virtual void replyLocation(const std::string& /*value*/) {}
    virtual void replyHeaderEnd() {}
    // The header has ended and no body follows it.
    virtual void replyNoBody() {}
    virtual void replyBodyBegin() {}
    virtual void replyBody(const char* /*data*/, std::size_t /*length*/) {}
    // The body is complete by its length or its last chunk (never for a body that runs to the
    // close of the connection).
    virtual void replyBodyComplete() {}
    // The reply cannot be read any further (a lying length or chunk size).
    virtual void replyFailed(const std::string& /*reason*/) {}
};

enum class THttpChunkState {
    httpChunkGetSize,
    httpChunkGetExt,
    httpChunkGetData,
    httpChunkSkipDataEnd,
    httpChunkDone
};

// The receiving half of the HTTP client: status line, header fields, identity and chunked
// bodies. It owns the fixed receive buffer; the caller reads from the socket straight into
// readPtr() (at most readSize() bytes) and then calls received().
class THttpReplyReader {
public:
    enum class Phase { Header, Body, Done, Failed };

    static constexpr std::size_t BufferSize = 8190;
    // Once the buffer is full without a line feed, reads shrink to this size and the bytes
    // before the next line feed are dropped: an over-long header line is cut, never stored.
    static constexpr std::size_t OverflowReadSize = 25;
    // More hex digits than fit in 64 bits cannot be a real chunk size.
    static constexpr int MaxChunkSizeDigits = 16;

    explicit THttpReplyReader(THttpReplySink& sink);
    THttpReplyReader(const THttpReplyReader&) = delete;
    THttpReplyReader& operator=(const THttpReplyReader&) = delete;

    // Starts a new reply for a request of this HTTP version ("1.0" or "1.1").
    void reset(const std::string& requestVer);

    char* readPtr();
    std::size_t readSize() const;
    void received(std::size_t count);
    // The server closed the connection. A first line it did not end is still read: a reply
    // without a header whose one line has no line end is all the body there is, and a status
    // line cut before its end is a header that began (and was cut).
    void connectionClosed();

    Phase phase() const { return m_phase; }
    bool headerBegun() const { return m_lineCount > 0; }
    bool chunked() const { return m_chunked; }
    // True while a body with a known end (length or chunks) still misses bytes.
    bool bodyIncomplete() const;

    int statusCode() const { return m_statusCode; }
    const std::string& reasonPhrase() const { return m_reasonPhrase; }
    // The client's own failures replace the server's status.
    void setStatus(int code, const std::string& reason);
    const std::string& serverVersion() const { return m_serverVersion; }
    const std::vector<std::string>& header() const { return m_header; }
    long long contentLength() const { return m_contentLength; }
    const std::string& contentType() const { return m_contentType; }
    const std::string& transferEncoding() const { return m_transferEncoding; }
    bool closeAfterReply() const { return m_closeAfterReply; }
    long long rcvdCount() const { return m_rcvdCount; }
    THttpChunkState chunkState() const { return m_chunkState; }

private:
    void process();
    void takeOverflowRead(std::size_t count);
    void consume(std::size_t count);
    void headerLine(const std::string& line);
    void statusLine(const std::string& line);
    void headerField(const std::string& line);
    void headerEnd();
    void bodyBytes();
    void chunkBytes(const char* data, std::size_t length);
    void emitBody(const char* data, std::size_t length);
    void complete();
    void fail(const std::string& reason);

    THttpReplySink& m_sink;
    std::string m_requestVer = "1.0";
    Phase m_phase = Phase::Header;
    char m_buffer[BufferSize];
    std::size_t m_fill = 0;
    char m_overflow[OverflowReadSize];
    int m_lineCount = 0;

    int m_statusCode = 0;
    std::string m_reasonPhrase;
    std::string m_serverVersion;
    std::vector<std::string> m_header;
    long long m_contentLength = -1;
    std::string m_contentType;
    std::string m_transferEncoding;
    bool m_chunked = false;
    bool m_closeAfterReply = true;
    long long m_rcvdCount = 0;

    THttpChunkState m_chunkState = THttpChunkState::httpChunkGetSize;
    std::uint64_t m_chunkSize = 0;
    std::uint64_t m_chunkRcvd = 0;
    int m_chunkDigits = 0;
};

} // namespace vaultry
