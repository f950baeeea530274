// Feeds arbitrary bytes, in arbitrary pieces, to the FTP reply line engine.
#include "net/ftp_reply_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the line-end rule and the size of the pieces the bytes arrive in.
    vaultry::FtpReplyReader reader((data[0] & 1) != 0);
    const std::size_t piece = 1 + (data[0] >> 1);
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    vaultry::FtpReplyLine line;
    while (left > 0) {
        std::size_t n = reader.feed(p, left < piece ? left : piece);
        p += n;
        left -= n;
        bool progressed = n > 0;
        while (reader.nextLine(line)) {
            progressed = true;
            if (line.text.size() > vaultry::FtpReplyReader::kMaxLine) {
                __builtin_trap();
            }
            // A message is never longer than two lines, and starts with the line's own code.
            const std::string message = line.message();
            const std::size_t digits =
                std::min(line.text.find_first_not_of("0123456789"), line.text.size());
            if (message.size() > 2 * vaultry::FtpReplyReader::kMaxLine ||
                message.compare(0, digits, line.text, 0, digits) != 0) {
                __builtin_trap();
            }
        }
        // The engine must always make room again, or a client would stall.
        if (!progressed || reader.freeSpace() == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
