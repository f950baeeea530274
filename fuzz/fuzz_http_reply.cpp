// Feeds arbitrary bytes, in arbitrary pieces, to the HTTP reply reader and checks that what it
// reports stays within what arrived and what the reply declared.
#include "net/http_reply_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct CheckingSink : vaultry::THttpReplySink {
    vaultry::THttpReplyReader* reader = nullptr;
    std::size_t body = 0;
    bool ended = false;

    void replyHeaderLine(const std::string& line) override {
        if (line.size() > vaultry::THttpReplyReader::BufferSize || line.find('\n') != line.npos)
            __builtin_trap();
    }
    void replyBody(const char*, std::size_t length) override {
        if (ended || length == 0)
            __builtin_trap();
        body += length;
    }
    void replyBodyComplete() override { end(); }
    void replyNoBody() override { end(); }
    void replyFailed(const std::string&) override { end(); }

    void end() {
        if (ended)
            __builtin_trap();
        ended = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the request version and the size of the pieces.
    CheckingSink sink;
    vaultry::THttpReplyReader reader(sink);
    sink.reader = &reader;
    reader.reset((data[0] & 1) ? "1.1" : "1.0");
    const std::size_t piece = 1 + (data[0] >> 1) * 64;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t room = reader.readSize();
        if (room == 0)
            __builtin_trap(); // a client could never read again
        const std::size_t n = std::min({piece, room, size - at});
        std::memcpy(reader.readPtr(), data + at, n);
        reader.received(n);
        at += n;
        if (static_cast<long long>(sink.body) != reader.rcvdCount())
            __builtin_trap();
        if (!reader.chunked() && reader.contentLength() >= 0 &&
            reader.rcvdCount() > reader.contentLength() && reader.statusCode() != 0)
            __builtin_trap();
    }
    // The server closes: what the reader makes of an unended first line stays within bounds.
    reader.connectionClosed();
    if (static_cast<long long>(sink.body) != reader.rcvdCount())
        __builtin_trap();
    return 0;
}
