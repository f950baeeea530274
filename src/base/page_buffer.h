#pragma once

#include <cstddef>

namespace vaultry {

// A buffer of whole memory pages taken straight from the system: pages nobody writes to cost
// no memory, and the memory is given back the moment the buffer goes. A buffer sized for the
// worst case therefore weighs what is actually written into it, and a backup's memory follows
// the files in flight instead of what the allocator kept from earlier ones.
// It also starts on a page boundary, which matters for data on its way to or from the kernel:
// the kernel copies between user memory and the page cache at a fraction of its speed from a
// buffer not aligned like the file offset (malloc's large blocks start 16 bytes into a page).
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
