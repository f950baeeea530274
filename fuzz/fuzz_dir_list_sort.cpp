// Feeds arbitrary cell texts to the three row orders of the backup list: no crash, and every
// order stays antisymmetric (a before b exactly when b after a), or the sort would misbehave.
#include "screens/dir_list_sort.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
int sign(int v) {
    return (v > 0) - (v < 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Six cells separated by NUL bytes: name, size and date of two rows.
    std::string cells[6];
    std::size_t cell = 0;
    for (std::size_t i = 0; i < size && cell < 6; ++i) {
        if (data[i] == 0)
            ++cell;
        else
            cells[cell] += static_cast<char>(data[i]);
    }
    const vaultry::TDirRow a{cells[0], cells[1], cells[2]};
    const vaultry::TDirRow b{cells[3], cells[4], cells[5]};
    (void)vaultry::dateSortKey(cells[2]);
    for (int column = 0; column < 4; ++column) {
        for (int tag : {1, -1}) {
            if (sign(vaultry::compareRows(column, tag, a, b)) !=
                -sign(vaultry::compareRows(column, tag, b, a)))
                __builtin_trap();
            if (vaultry::compareRows(column, tag, a, a) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
