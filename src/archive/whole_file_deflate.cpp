/*
 * Runs each submitted file's CRC, an optional deflate and optional WinZip AES encryption on a pool
 * of worker threads fed through a WorkQueue. The submitting thread hands over a shared File and
 * then calls wait, waitForMore or finished. Each worker pulls files with next, fills in their
 * results in process, and publishes them by setting done (release) and counting m_finished inside
 * the queue's finish callback. A File's results may be read only once done reads true (acquire).
 * Each worker keeps its own libdeflate compressor, made on first need.
 */
#include "archive/whole_file_deflate.h"

#include "archive/compressibility.h"
#include "archive/winzip_aes.h"
#include "archive/worker_job.h"

#include <libdeflate.h>

#include <exception>
#include <new>
#include <unistd.h>

namespace vaultry {

namespace {

size_t pageRounded(size_t size) {
    // The page size is read once, on the first call: with 4096-byte pages, 5000 rounds to 8192 and
    // 0 stays 0.
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

} // namespace

size_t WholeFileDeflate::File::weightOf(size_t size) {
    // Input and an output as large, each in whole pages.
    return 2 * pageRounded(size);
}

size_t WholeFileDeflate::File::weight() const {
    // Until done, the worker may still be replacing input and output, so only the submitted size
    // is used; the acquire load makes the worker's final buffers visible here.
    if (!done.load(std::memory_order_acquire))
        return weightOf(size);
    return pageRounded(input.size()) + pageRounded(output.size());
}

WholeFileDeflate::WholeFileDeflate(int level, unsigned threads, FileDeflater deflater)
    : m_level(level), m_deflater(std::move(deflater)) {
    m_jobs.start(threads, [this] { work(); });
}

void WholeFileDeflate::submit(std::shared_ptr<File> file) {
    m_jobs.submit(std::move(file));
}

void WholeFileDeflate::wait(const File& file) {
    m_jobs.waitUntil([&] { return file.done.load(std::memory_order_acquire); });
}

uint64_t WholeFileDeflate::waitForMore(uint64_t seen) {
    uint64_t finished = 0;
    m_jobs.waitUntil([&] {
        // The count is copied inside the predicate, so the value returned is the one that ended
        // the wait: with seen 3 it is 4 or more.
        finished = m_finished;
        return finished > seen;
    });
    return finished;
}

uint64_t WholeFileDeflate::finished() {
    return m_jobs.locked([&] { return m_finished; });
}

void WholeFileDeflate::work() {
    // Made on first use: a compressor at a high level holds some hundred KiB.
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    // An empty pointer from next ends the worker. If allocation returned null, the next file that
    // wants deflate tries again.
    while (std::shared_ptr<File> file = m_jobs.next()) {
        if (!compressor && file->deflate)
            compressor.reset(libdeflate_alloc_compressor(m_level));
        process(compressor.get(), *file);
        m_jobs.finish([&] {
            file->done.store(true, std::memory_order_release);
            ++m_finished;
        });
    }
}

void WholeFileDeflate::process(libdeflate_compressor* compressor, File& file) const {
    file.ok = runWorkerJob(
        [&] {
            // The CRC comes first, over the uncompressed input, because deflateFile frees the
            // input once it has deflated it.
            file.crc = libdeflate_crc32(0, file.input.data(), file.size);
            if (file.deflate && looksCompressible(file.input.data(), file.size)) {
                if (!compressor)
                    throw std::bad_alloc();
                if (!m_deflater(compressor, file))
                    return false;
            }
            if (!file.password.empty()) {
                WinZipAesEncryptor aes(file.password, file.aesHeader);
                // Encrypts in place whatever data() points at, the deflated output or the stored
                // input, so encryption always follows deflate.
                aes.encrypt(reinterpret_cast<uint8_t*>(const_cast<char*>(file.data())),
                            file.dataSize());
                file.aesCode = aes.finish();
            }
            return true;
        },
        file.why);
    // A failed file drops both buffers, so its weight falls to zero pages.
    if (!file.ok) {
        file.input.reset();
        file.output.reset();
    }
}

bool WholeFileDeflate::deflateFile(libdeflate_compressor* compressor, File& file) {
    // Only output smaller than the input is worth keeping, so that is all the room it gets:
    // libdeflate gives up (returns 0) when it would not fit, and the input is stored.
    file.output = PageBuffer(file.size);
    // The room is size - 1, so only strictly smaller output counts: for a 1000-byte input, a
    // result of 999 bytes or more does not fit and the file is stored.
    const size_t packed = libdeflate_deflate_compress(compressor, file.input.data(), file.size,
                                                      file.output.data(), file.size - 1);
    if (packed == 0) {
        file.output.reset();
        return true;
    }
    file.packed = packed;
    file.deflated = true;
    file.input.reset();
    return true;
}

} // namespace vaultry
