#pragma once

#include "archive/work_queue.h"
#include "base/page_buffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct libdeflate_compressor;

namespace vaultry {

// Deflates whole files on worker threads, each in one call to libdeflate, and takes their CRC
// and WinZip AES encryption there too, so a folder of many small and middle-sized files keeps
// every core busy. libdeflate cannot continue a stream, so this suits files that fit in
// memory; larger ones go through ParallelDeflate. Only the thread that submits talks to this
// object; a worker sees nothing but the file it was handed.
class WholeFileDeflate {
public:
    struct File {
        // Filled by the submitting thread.
        PageBuffer input;
        size_t size = 0;      // bytes of input
        bool deflate = false; // false: stored as is
        std::string password; // empty: not encrypted

        // Filled by the worker before `done` is set.
        PageBuffer output;
        size_t packed = 0;     // bytes of output, when deflated
        bool deflated = false; // else the input is the entry's data
        uint32_t crc = 0;
        std::string aesHeader; // salt and verifier, before the data
        std::string aesCode;   // authentication code, after it
        bool ok = false;
        std::string why; // when not ok
        std::atomic<bool> done{false};

        const char* data() const { return deflated ? output.data() : input.data(); }
        size_t dataSize() const { return deflated ? packed : size; }
        // Memory it may hold: the worst case until it is done, then what it kept.
        size_t weight() const;
        static size_t weightOf(size_t size);
    };
    // Deflates the file's input into its output; tests put a failure in its place.
    using FileDeflater = std::function<bool(libdeflate_compressor* compressor, File& file)>;

    WholeFileDeflate(int level, unsigned threads, FileDeflater deflater = deflateFile);
    WholeFileDeflate(const WholeFileDeflate&) = delete;
    WholeFileDeflate& operator=(const WholeFileDeflate&) = delete;

    void submit(std::shared_ptr<File> file);
    // Waits until `file` is done.
    void wait(const File& file);
    // Waits until some file finishes after the `seen`th; returns how many have finished.
    uint64_t waitForMore(uint64_t seen);
    uint64_t finished();

    // Stores the input when deflate would not make it smaller.
    static bool deflateFile(libdeflate_compressor* compressor, File& file);

private:
    void work();
    void process(libdeflate_compressor* compressor, File& file) const;

    int m_level;
    FileDeflater m_deflater;
    uint64_t m_finished = 0; // files done, counted under the queue's lock
    WorkQueue<File> m_jobs;  // last: its workers use the members above
};

} // namespace vaultry
