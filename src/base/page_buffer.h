#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace vaultry {

// A heap buffer that starts on a page boundary, for data on its way to or from the kernel.
// The kernel copies between user memory and the page cache at a fraction of its speed when
// the user buffer is not aligned like the file offset; malloc's large blocks start 16 bytes
// into a page (a restore spent three times the system time writing from one).
class PageBuffer {
public:
    static constexpr std::size_t Alignment = 4096;

    explicit PageBuffer(std::size_t size)
        : m_size(size),
          m_data(static_cast<char*>(std::aligned_alloc(Alignment, roundedUp(size))), &std::free) {
        if (!m_data)
            throw std::bad_alloc();
    }

    char* data() { return m_data.get(); }
    const char* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }

private:
    // aligned_alloc takes only whole multiples of the alignment.
    static std::size_t roundedUp(std::size_t size) {
        return (size + Alignment - 1) / Alignment * Alignment + (size == 0 ? Alignment : 0);
    }

    std::size_t m_size;
    std::unique_ptr<char, void (*)(void*)> m_data;
};

} // namespace vaultry
