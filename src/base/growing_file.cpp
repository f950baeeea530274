/*
 * Records what the writer reports: the path, the settled length and the ending; OnCreated fires
 * only on the first created call.
 */
#include "base/growing_file.h"

#include <algorithm>

namespace vaultry {

void GrowingFile::created(const std::string& path) {
    m_path = path;
    if (m_created)
        return;
    m_created = true;
    if (OnCreated)
        OnCreated(*this);
}

void GrowingFile::settle(std::int64_t length) {
    // Never shrinks: settle(100) then settle(50) keeps 100.
    if (m_state == State::Growing)
        m_settled = std::max(m_settled, length);
}

void GrowingFile::complete(std::int64_t length) {
    // The first ending wins; later ones are ignored.
    if (m_state != State::Growing)
        return;
    m_settled = length;
    m_state = State::Complete;
}

void GrowingFile::fail() {
    if (m_state == State::Growing)
        m_state = State::Failed;
}

} // namespace vaultry
