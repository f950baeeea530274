/*
 * Measures milliseconds on the steady clock from its first call, which returns about 0.
 */
#include "base/clock.h"

#include <chrono>

namespace vaultry {

long long tickCountMs() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

} // namespace vaultry
