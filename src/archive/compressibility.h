#pragma once

#include <cstddef>

namespace vaultry {

// Data is stored instead of deflated when a fast trial saves less than this share.
constexpr double StoreAboveRatio = 0.985;
constexpr size_t CompressibilityProbeSize = 128UL * 1024;

// Whether data starting like `data` is worth deflating, judged from a trial at the fastest
// level on its first CompressibilityProbeSize bytes: cheap, and close enough to what a strong
// level would save to tell data that compresses from data that does not.
bool looksCompressible(const char* data, size_t size);

// The same judgement for a piece of a large file, from trials on samples spread over the whole
// piece (together CompressibilityProbeSize bytes). One sample that compresses is enough: a
// piece that is only partly compressible is deflated, and deflate itself stores the blocks
// that do not shrink, so only a piece with no compressible sample is stored unexamined.
bool pieceLooksCompressible(const char* data, size_t size);

} // namespace vaultry
