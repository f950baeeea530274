#pragma once

#include <cstddef>

namespace vaultry {

// A buffer of whole memory pages taken straight from the system: pages nobody writes to cost
// no memory, and the memory is given back the moment the buffer goes. A buffer sized for the
// worst case therefore weighs what is actually written into it, and a backup's memory follows
// the files in flight instead of what the allocator kept from earlier ones.
class PageBuffer {
public:
    PageBuffer() = default;
    // Throws std::bad_alloc when the system has no room.
    explicit PageBuffer(size_t size);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* data() const { return m_data; }
    size_t size() const { return m_size; }
    void reset();

private:
    char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace vaultry
