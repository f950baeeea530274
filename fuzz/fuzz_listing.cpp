// Feeds arbitrary bytes to the listing parser as the contents of a saved directory listing.
#include "storage/ulvoutils.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks "today": both sides of the year rule get exercised.
    const TListingToday today{2014, size > 0 ? 1 + data[0] % 12 : 5};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const TUlvoFileInfo& info : parseListing(text, today)) {
        if (info.FileName.empty() || info.DateText.size() != 19 || info.SizeKB.empty())
            __builtin_trap();
        (void)isShownAsRow(info);
    }
    return 0;
}
