/*
 * Decides whether data is worth deflating from a trial deflate at level 1 into a scratch buffer.
 * The trial runs either on the first bytes of the data or on samples spread across a large piece.
 */
#include "archive/compressibility.h"

#include <algorithm>
#include <vector>
#include <zlib.h>

namespace vaultry {

namespace {

constexpr size_t PieceSamples = 4;

// Whether the fastest deflate level saves at least the share that makes deflating worth it.
bool trialSaves(const char* data, size_t size) {
    if (size == 0)
        return false;
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::vector<Bytef> trial(bound);
    z_stream probe{};
    bool compresses = true;
    // This is raw deflate with no zlib header. If setup or the single finishing call fails, the
    // data counts as compressible. Example: 131072 bytes must come out at 129105 bytes or fewer.
    if (deflateInit2(&probe, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        probe.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        probe.avail_in = static_cast<uInt>(size);
        probe.next_out = trial.data();
        probe.avail_out = static_cast<uInt>(bound);
        if (deflate(&probe, Z_FINISH) == Z_STREAM_END)
            compresses =
                static_cast<double>(probe.total_out) < StoreAboveRatio * static_cast<double>(size);
        deflateEnd(&probe);
    }
    return compresses;
}

} // namespace

bool looksCompressible(const char* data, size_t size) {
    return trialSaves(data, std::min(size, CompressibilityProbeSize));
}

bool pieceLooksCompressible(const char* data, size_t size) {
    if (size <= CompressibilityProbeSize)
        return trialSaves(data, size);
    const size_t sample = CompressibilityProbeSize / PieceSamples;
    // Example: a 1 MiB piece gives 32 KiB samples at offsets 0, 338602, 677204 and 1015806, and
    // the last one ends two bytes short of the piece's end.
    const size_t gap = (size - sample) / (PieceSamples - 1);
    for (size_t i = 0; i < PieceSamples; ++i) {
        if (trialSaves(data + i * gap, sample))
            return true;
    }
    return false;
}

} // namespace vaultry
