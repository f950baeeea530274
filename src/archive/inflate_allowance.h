#pragma once

#include <atomic>
#include <cstdint>

namespace vaultry {

// Memory that readers working at the same time may hold between them for entries inflated
// in one piece. A reader that finds too little left streams its entry instead, which is
// slower but needs almost nothing: it never waits, so it cannot stall another.
class InflateAllowance {
public:
    explicit InflateAllowance(uint64_t bytes) : m_left(bytes) {}
    InflateAllowance(const InflateAllowance&) = delete;
    InflateAllowance& operator=(const InflateAllowance&) = delete;

    bool take(uint64_t bytes) {
        uint64_t left = m_left.load();
        while (left >= bytes)
            if (m_left.compare_exchange_weak(left, left - bytes))
                return true;
        return false;
    }
    void giveBack(uint64_t bytes) { m_left += bytes; }

private:
    std::atomic<uint64_t> m_left;
};

} // namespace vaultry
