#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The archive a fuzz input stands for. Input that starts with "PK" is the archive itself. Any
// other input patches `seed`, an archive the target made, from byte `from` on: (offset low,
// offset high, xor) triples, then an odd final byte cuts the archive at that fraction. So even
// an empty corpus reaches past the format checks into the reader's deeper paths.
inline std::string archiveFromInput(const uint8_t* data, size_t size, const std::string& seed,
                                    size_t from) {
    if (size >= 2 && data[0] == 'P' && data[1] == 'K')
        return std::string(reinterpret_cast<const char*>(data), size);
    std::string bytes = seed;
    size_t at = from;
    for (; at + 3 <= size; at += 3) {
        size_t offset = static_cast<size_t>(data[at] | (data[at + 1] << 8)) % bytes.size();
        bytes[offset] = static_cast<char>(bytes[offset] ^ data[at + 2]);
    }
    if (at < size && (data[at] & 1))
        bytes.resize(bytes.size() * data[at] / 256);
    return bytes;
}
