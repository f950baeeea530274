#pragma once

#include <archive.h>

#include <locale.h>
#include <memory>

namespace vaultry {

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;

// libarchive converts entry names through the C library's character set. Under the "C"
// locale a process starts with, names outside ASCII do not survive; this thread uses a
// UTF-8 character set while the guard lives.
class Utf8LocaleScope {
public:
    Utf8LocaleScope() {
        m_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (m_utf8)
            m_previous = uselocale(m_utf8);
    }
    ~Utf8LocaleScope() {
        if (m_utf8) {
            uselocale(m_previous);
            freelocale(m_utf8);
        }
    }
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

private:
    locale_t m_utf8 = nullptr;
    locale_t m_previous = nullptr;
};

} // namespace vaultry
