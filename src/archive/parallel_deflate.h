#pragma once

#include "archive/work_queue.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vaultry {

// Deflates one stream in pieces on worker threads. Each piece starts from the 32 KiB of data
// before it as its dictionary and ends on a byte boundary (a sync flush), so the pieces joined
// in order form one ordinary deflate stream, within a few bytes of what one thread would make.
// A piece that does not compress goes into the stream as stored blocks instead: no deflate
// time spent on it, and never more than 5 bytes in 64 KiB over its own size.
// Only the thread that submits talks to this object; the workers see nothing but their piece.
class ParallelDeflate {
public:
    static constexpr size_t DictionarySize = 32UL * 1024;

    struct Piece;
    // Deflates one piece with the worker's stream; tests put a failure in its place.
    using PieceDeflater = std::function<bool(void* stream, Piece& piece)>;

    ParallelDeflate(int level, unsigned threads, PieceDeflater deflater = deflatePiece);
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // Queues the next piece; `last` ends the stream. The next stream starts afresh after it.
    void submit(std::vector<char> input, bool last);
    // Pieces queued and not yet taken.
    size_t pending() const { return m_order.size(); }
    // Waits for the oldest piece and hands over its output; false, with the reason in `why`,
    // when it could not be deflated (memory ran out, or zlib refused).
    bool takeOldest(std::vector<char>& output, std::string& why);
    unsigned threads() const { return m_jobs.threads(); }

    struct Piece {
        std::vector<char> input;
        std::vector<char> dictionary;
        std::vector<char> output;
        bool last = false;
        bool done = false;
        bool ok = false;
        std::string why; // when not ok
    };
    // Deflates the piece, or stores it when that is no larger or the data does not compress.
    static bool deflatePiece(void* stream, Piece& piece);
    // The piece as stored blocks, the final one when it is the stream's last piece.
    static void storePiece(Piece& piece);

private:
    void work();
    void deflateOne(void* stream, bool ready, Piece& piece) const;

    int m_level;
    PieceDeflater m_deflater;
    std::vector<char> m_tail; // the end of the previous piece of the current stream
    std::deque<std::shared_ptr<Piece>> m_order;
    WorkQueue<Piece> m_jobs; // last: its workers use the members above
};

} // namespace vaultry
