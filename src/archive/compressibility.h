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

} // namespace vaultry
