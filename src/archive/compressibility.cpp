#include "archive/compressibility.h"

#include <algorithm>
#include <vector>
#include <zlib.h>

namespace vaultry {

bool looksCompressible(const char* data, size_t size) {
    const size_t sample = std::min(size, CompressibilityProbeSize);
    if (sample == 0)
        return false;
    uLongf bound = compressBound(static_cast<uLong>(sample));
    std::vector<Bytef> trial(bound);
    z_stream probe{};
    bool compresses = true;
    if (deflateInit2(&probe, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        probe.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        probe.avail_in = static_cast<uInt>(sample);
        probe.next_out = trial.data();
        probe.avail_out = static_cast<uInt>(bound);
        if (deflate(&probe, Z_FINISH) == Z_STREAM_END)
            compresses = static_cast<double>(probe.total_out) <
                         StoreAboveRatio * static_cast<double>(sample);
        deflateEnd(&probe);
    }
    return compresses;
}

} // namespace vaultry
