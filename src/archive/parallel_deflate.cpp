/*
 * Each worker owns one raw deflate stream (window bits -15, so no zlib header or trailer), set up
 * once per thread and reset for every piece. submit chains the pieces of one stream through
 * m_tail, which becomes the next piece's dictionary. m_order keeps the pieces in submission order,
 * so takeOldest returns output in stream order however the workers finish. A piece is shared
 * between the submitting thread and one worker through shared_ptr; done is set inside
 * m_jobs.finish and awaited through m_jobs.waitUntil.
 */
#include "archive/parallel_deflate.h"

#include "archive/compressibility.h"
#include "archive/worker_job.h"

#include <zlib.h>

#include <algorithm>
#include <exception>
#include <new>

namespace vaultry {

namespace {

// A stored block holds at most this many bytes behind its 5-byte header.
constexpr size_t StoredBlockMax = 0xFFFF;

// Rounds up to whole blocks of 5 header bytes each: 100000 bytes take 2 blocks, giving 100010; an
// empty last piece still gives 5.
size_t storedSize(size_t size, bool last) {
    size_t blocks = (size + StoredBlockMax - 1) / StoredBlockMax;
    if (last && blocks == 0)
        blocks = 1; // the stream still needs its final block
    return size + 5 * blocks;
}

} // namespace

ParallelDeflate::ParallelDeflate(int level, unsigned threads, PieceDeflater deflater)
    : m_level(level), m_deflater(std::move(deflater)) {
    // Workers start at once and each runs work until the queue yields no more pieces.
    m_jobs.start(threads, [this] { work(); });
}

void ParallelDeflate::submit(std::vector<char> input, bool last) {
    auto piece = std::make_shared<Piece>();
    // The previous piece's tail becomes this piece's dictionary; a last piece leaves m_tail empty,
    // so the next stream starts with no dictionary.
    piece->dictionary = std::move(m_tail);
    m_tail.clear();
    if (!last) {
        // With a 10 KiB input after a 32 KiB dictionary, the last 22 KiB of that dictionary plus
        // the 10 KiB of input make the next 32 KiB tail.
        size_t keep = std::min(input.size(), DictionarySize);
        if (keep < DictionarySize && !piece->dictionary.empty()) {
            // A short piece: the dictionary reaches back into the one before.
            size_t older = std::min(DictionarySize - keep, piece->dictionary.size());
            m_tail.assign(piece->dictionary.end() - static_cast<std::ptrdiff_t>(older),
                          piece->dictionary.end());
        }
        m_tail.insert(m_tail.end(), input.end() - static_cast<std::ptrdiff_t>(keep), input.end());
    }
    piece->input = std::move(input);
    piece->last = last;
    // m_order keeps a second reference so the output can still be collected after the worker lets
    // go of the piece.
    m_order.push_back(piece);
    m_jobs.submit(std::move(piece));
}

bool ParallelDeflate::takeOldest(std::vector<char>& output, std::string& why) {
    if (m_order.empty())
        return false;
    // Also returns false, leaving why untouched, when nothing is queued; pending() tells the two
    // cases apart.
    std::shared_ptr<Piece> piece = m_order.front();
    m_order.pop_front();
    // Waits for this exact piece even when later ones are already done, which keeps the output in
    // stream order.
    m_jobs.waitUntil([&] { return piece->done; });
    output = std::move(piece->output);
    why = piece->why;
    return piece->ok;
}

void ParallelDeflate::work() {
    z_stream stream{};
    // A failed setup is not reported here: every piece this worker takes then fails through ready
    // being false.
    const bool ready =
        deflateInit2(&stream, m_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    while (std::shared_ptr<Piece> piece = m_jobs.next()) {
        deflateOne(&stream, ready, *piece);
        m_jobs.finish([&] { piece->done = true; });
    }
    if (ready)
        deflateEnd(&stream);
}

void ParallelDeflate::deflateOne(void* stream, bool ready, Piece& piece) const {
    piece.ok = runWorkerJob([&] { return ready && m_deflater(stream, piece); }, piece.why);
    // A failed piece gives up its output memory while it waits to be taken.
    if (!piece.ok) {
        piece.output.clear();
        piece.output.shrink_to_fit();
    }
}

// The piece as stored blocks of the deflate stream. Every piece before it ended on a byte
// boundary, so each block's header is one whole byte: the final-block bit and type 00.
void ParallelDeflate::storePiece(Piece& piece) {
    const size_t size = piece.input.size();
    piece.output.clear();
    piece.output.reserve(storedSize(size, piece.last));
    size_t at = 0;
    // do-while, so an empty piece still yields one block, which an empty last piece needs to close
    // the stream.
    do {
        const size_t n = std::min(StoredBlockMax, size - at);
        const bool final = piece.last && at + n == size;
        const auto len = static_cast<uint16_t>(n);
        const auto nlen = static_cast<uint16_t>(~len);
        // LEN and its complement NLEN, each little-endian; 70000 bytes as the last piece become a
        // 65535-byte block with header byte 0, then a 4465-byte block with header byte 1.
        const char header[5] = {static_cast<char>(final ? 1 : 0), static_cast<char>(len & 0xFF),
                                static_cast<char>(len >> 8), static_cast<char>(nlen & 0xFF),
                                static_cast<char>(nlen >> 8)};
        piece.output.insert(piece.output.end(), header, header + 5);
        piece.output.insert(piece.output.end(), piece.input.begin() + static_cast<ptrdiff_t>(at),
                            piece.input.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    } while (at < size);
    piece.input.clear();
    piece.input.shrink_to_fit();
}

bool ParallelDeflate::deflatePiece(void* s, Piece& piece) {
    // Data that does not compress costs no deflate time: it goes in as it is.
    if (!pieceLooksCompressible(piece.input.data(), piece.input.size())) {
        storePiece(piece);
        return true;
    }
    auto* stream = static_cast<z_stream*>(s);
    // The reset clears what the stream kept from this worker's previous piece; the dictionary must
    // be set after it and before the first deflate call.
    if (deflateReset(stream) != Z_OK)
        return false;
    if (!piece.dictionary.empty() &&
        deflateSetDictionary(stream, reinterpret_cast<const Bytef*>(piece.dictionary.data()),
                             static_cast<uInt>(piece.dictionary.size())) != Z_OK)
        return false;
    // A sync flush ends the piece on a byte boundary without ending the stream; Z_FINISH writes
    // the final block.
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    piece.output.resize(deflateBound(stream, static_cast<uLong>(piece.input.size())) + 64);
    stream->next_in = reinterpret_cast<Bytef*>(piece.input.data());
    stream->avail_in = static_cast<uInt>(piece.input.size());
    size_t produced = 0;
    for (;;) {
        stream->next_out = reinterpret_cast<Bytef*>(piece.output.data() + produced);
        stream->avail_out = static_cast<uInt>(piece.output.size() - produced);
        int rc = deflate(stream, flush);
        produced = piece.output.size() - stream->avail_out;
        if (rc == Z_STREAM_ERROR)
            return false;
        // With a sync flush, a completely filled buffer may still hold pending output, so the loop
        // only stops once room is left; otherwise the buffer doubles.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : stream->avail_out != 0)
            break;
        piece.output.resize(piece.output.size() * 2);
    }
    // A piece the trial misjudged is never larger than stored.
    if (produced >= storedSize(piece.input.size(), piece.last)) {
        storePiece(piece);
        return true;
    }
    piece.output.resize(produced);
    piece.input.clear();
    piece.input.shrink_to_fit();
    return true;
}

} // namespace vaultry
