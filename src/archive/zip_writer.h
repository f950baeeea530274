#pragma once

#include "archive/parallel_deflate.h"
#include "archive/whole_file_deflate.h"
#include "archive/winzip_aes.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vaultry {

// Writes a zip archive into a file, entry by entry, with memory that does not depend on the
// entries' sizes. Entries are encrypted with WinZip AES-256 when a password is given.
// Files up to WholeFileLimit are gathered whole and deflated by libdeflate on worker threads,
// several files at a time, and written out in the order they were given; one that does not
// compress is stored. Larger files are deflated by zlib at the given level in pieces on the
// workers and written as they go; a piece that does not compress goes into the deflate stream
// as stored blocks, so a file that is partly incompressible (a database with packed pages, a
// mail store with attachments) neither grows nor costs deflate time there, and the rest of it
// is still deflated. Zip64 fields appear only where sizes or offsets need them. Names are
// stored as the raw bytes given (the file system's own), and carry the UTF-8 flag only when
// they are well-formed UTF-8 outside ASCII.
//
// The archive can be read while it is written: a large deflated file's local header goes out
// without its CRC and sizes, and a data descriptor after its data carries them, so nothing
// written is touched again. Only a large file stored as it is (level 0) has its header
// completed in place once its sizes are known (a reader that streams could not find the end
// of stored data otherwise), so the file must be seekable, and what follows that header is
// not settled until then. All writes to the file happen on the caller's thread, inside the
// calls below; the workers only compress into memory.
class ZipWriter {
public:
    // Told the settled length each time it grows (see settled()), on the caller's thread.
    using SettledObserver = std::function<void(uint64_t)>;

    // Files up to this size are deflated whole. With the files in flight bounded by
    // FilesInFlightWeight, this keeps the writer's buffers near 40 MiB at any file size.
    static constexpr uint64_t WholeFileLimit = 12ull << 20;
    static constexpr size_t FilesInFlightWeight = 40u << 20;
    static constexpr size_t MaxFilesInFlight = 16;

    // level 0 stores everything; an empty password writes plain entries. `deflater` deflates
    // each piece of a large file on the workers, `fileDeflater` each whole file; tests put a
    // failure in their place.
    ZipWriter(int fd, int level, std::string password,
              ParallelDeflate::PieceDeflater deflater = ParallelDeflate::deflatePiece,
              WholeFileDeflate::FileDeflater fileDeflater = WholeFileDeflate::deflateFile);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // All return false on failure, with the reason in error(); the archive is then unusable.
    bool beginFile(const std::string& name, uint64_t size, uint32_t mode, time_t mtime);
    bool write(const char* data, size_t size);
    bool finishFile();
    bool addDirectory(const std::string& name, uint32_t mode, time_t mtime);
    // Writes the central directory and flushes everything to the file.
    bool close();
    // The length of the file's start that is written to the file (not just buffered) and
    // will never change again: everything written, but nothing from the local header of an
    // entry still to be completed in place. After close(), the whole file.
    uint64_t settled() const { return std::min(m_bufferStart, m_unsettledFrom); }
    void setSettledObserver(SettledObserver observer) { m_onSettled = std::move(observer); }
    const std::string& error() const { return m_error; }
    // The entry the error concerns: with files deflated in the background, an entry's failure
    // can come out while a later one is being written.
    const std::string& errorEntry() const { return m_errorEntry; }
    // Whether the error is the archive file's own (a write it refused, the disk full, say)
    // rather than one entry's.
    bool outputFailed() const { return m_outputFailed; }

private:
    struct Entry {
        std::string name;
        uint64_t offset = 0;
        uint64_t compressed = 0;
        uint64_t uncompressed = 0;
        uint32_t crc = 0;
        uint16_t flags = 0;
        uint16_t method = 0; // as in the headers: 99 when encrypted
        uint16_t actualMethod = 0;
        uint16_t versionNeeded = 20;
        uint16_t dosTime = 0;
        uint16_t dosDate = 0;
        uint32_t mtime = 0;
        uint32_t externalAttributes = 0;
        bool encrypted = false;
        bool zip64Local = false;
        bool descriptor = false; // CRC and sizes follow the data, not in the local header
    };

    // An entry gathered whole, waiting for its deflate, or ready (folders, empty files).
    struct Pending {
        size_t entry = 0; // index in m_entries
        std::shared_ptr<WholeFileDeflate::File> file;
    };

    bool writeLocalHeader(Entry& e);
    bool beginStreamed(Entry e);
    bool beginWhole(Entry e, size_t size);
    bool writeWhole(const char* data, size_t size);
    bool finishWhole();
    bool makeRoom(size_t incoming);
    bool emitReady();
    bool drainFiles(size_t leave);
    bool emitWhole(Pending& p);
    bool submitChunk(bool last);
    bool drain(size_t leave);
    bool emit(const char* data, size_t size);
    bool out(const void* data, size_t size);
    bool writeAll(const char* data, size_t size);
    bool patch(uint64_t at, const std::string& bytes);
    bool completeLocalHeader(const Entry& e);
    bool writeDescriptor(const Entry& e);
    void reportSettled();
    static std::string centralRecordOf(const Entry& e);
    bool flush();
    bool fail(const std::string& why);
    bool failOutput();
    bool failEntry(const std::string& name, const std::string& why);

    int m_fd;
    int m_level;
    std::string m_password;
    std::string m_error;
    std::string m_errorEntry;
    bool m_outputFailed = false;
    std::vector<Entry> m_entries;

    std::vector<char> m_buffer; // output not yet written
    uint64_t m_bufferStart = 0; // file offset of m_buffer[0]
    // Where a local header still to be completed in place begins; none: the largest offset.
    uint64_t m_unsettledFrom = UINT64_MAX;
    uint64_t m_reported = 0; // the settled length last told to m_onSettled
    SettledObserver m_onSettled;
    std::vector<char> m_scratch; // compressed or encrypted data on its way out
    ParallelDeflate::PieceDeflater m_deflater;
    std::unique_ptr<ParallelDeflate> m_deflate;
    std::vector<char> m_chunk; // input waiting to make up a piece for the deflate workers
    WholeFileDeflate::FileDeflater m_fileDeflater;
    std::unique_ptr<WholeFileDeflate> m_files;
    std::deque<Pending> m_pending;                    // in archive order
    std::shared_ptr<WholeFileDeflate::File> m_gather; // the whole file being written

    bool m_inFile = false;
    std::unique_ptr<WinZipAesEncryptor> m_aes;
};

} // namespace vaultry
