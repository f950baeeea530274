/*
 * Maps private anonymous pages for the buffer and unmaps them on reset, destruction or
 * move-assignment; a move hands the mapping over and leaves the source empty.
 */
#include "base/page_buffer.h"

#include <new>
#include <sys/mman.h>
#include <utility>

namespace vaultry {

PageBuffer::PageBuffer(size_t size) {
    // Size 0 maps nothing and leaves the buffer empty, since mmap refuses a zero length.
    if (size == 0)
        return;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    m_data = static_cast<char*>(p);
    m_size = size;
}

PageBuffer::~PageBuffer() {
    reset();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    // Self-assignment must skip reset, or it would unmap the pages it keeps.
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void PageBuffer::reset() {
    if (m_data)
        ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

} // namespace vaultry
