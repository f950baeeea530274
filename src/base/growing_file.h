#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vaultry {

// A file one part of the program is still writing while another already reads it: the archive
// being packed while its upload has begun. The writer says where the file is, how much of its
// start is final (written, and never to be changed again), and how it ended; the reader takes
// no byte beyond the settled length, so it never sends what the writer may still change.
//
// Both sides run on the one thread of the event loop: the writer raises its events between
// steps of its work, the reader reads when the loop runs it. Nothing here locks.
class GrowingFile {
public:
    enum class State {
        Growing,  // more is coming
        Complete, // the whole file is settled
        Failed,   // the writer gave up or was stopped: the file is no use
    };

    // Where the file is now: the writer may give it its final name once it is complete.
    const std::string& path() const { return m_path; }
    State state() const { return m_state; }
    // Bytes at the start of the file that will not change any more.
    std::int64_t settled() const { return m_settled; }
    // What the writer expects the whole to be, before it knows (0: no idea); the settled
    // length once complete.
    std::int64_t expected() const { return m_state == State::Complete ? m_settled : m_expected; }

    // ---- the writer ----
    // The file exists (empty) at `path`; OnCreated runs once, with the first path.
    void created(const std::string& path);
    void renamed(const std::string& path) { m_path = path; }
    void expect(std::int64_t length) { m_expected = length; }
    void settle(std::int64_t length);
    void complete(std::int64_t length);
    void fail();

    std::function<void(GrowingFile&)> OnCreated;

private:
    std::string m_path;
    State m_state = State::Growing;
    std::int64_t m_settled = 0;
    std::int64_t m_expected = 0;
    bool m_created = false;
};

} // namespace vaultry
