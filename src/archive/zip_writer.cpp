#include "archive/zip_writer.h"

#include "archive/entry_name.h"
#include "archive/file_descriptor.h"
#include "archive/zip_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace vaultry {

using namespace zip_format;

namespace {

constexpr size_t BufferSize = 1 << 20;
// Entries at least this large get Zip64 sizes in their local header: even when deflate grows
// the data a little, the compressed size then cannot outgrow 32 bits unannounced.
constexpr uint64_t Zip64LocalFrom = 0xF0000000ull;
// Deflate works on pieces of this size, on up to MaxThreads threads.
constexpr size_t ChunkSize = 1 << 20;
constexpr unsigned MaxThreads = 4;
// libdeflate's level for whole files. Measured on the bench corpus, each file whole on one
// core: level 6 made a smaller archive than zlib's level 9 (and Info-ZIP's -9) in a third of
// the time; higher levels save a quarter percent more for a third more time.
constexpr int WholeFileLevel = 6;

bool isAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// A Latin-1 or other 8-bit name flagged as UTF-8 makes readers refuse or rewrite it.
bool flagAsUtf8(const std::string& name) {
    return !isAscii(name) && isValidUtf8(name);
}

void dosDateTime(time_t t, uint16_t& time, uint16_t& date) {
    struct tm tm {};
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) {
        time = 0;
        date = (1 << 5) | 1; // 1980-01-01, the earliest a zip header can say
        return;
    }
    time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Extended timestamp: the exact modification time, in UTC.
std::string timestampExtra(uint32_t mtime) {
    std::string s;
    put16(s, extra::Timestamp);
    put16(s, extra::TimestampSize - extra::HeaderSize);
    s += '\x01'; // the modification time only
    put32(s, mtime);
    return s;
}

std::string aesExtra(uint16_t actualMethod) {
    std::string s;
    put16(s, extra::Aes);
    put16(s, extra::AesSize - extra::HeaderSize);
    put16(s, 1); // AE-1: the CRC is kept as well
    s += "AE";
    s += '\x03'; // AES-256
    put16(s, actualMethod);
    return s;
}

// The Zip64 field of a local header: both sizes, always, once an entry may need them (zero
// when a data descriptor carries them).
std::string zip64LocalExtra(uint64_t uncompressed, uint64_t compressed) {
    std::string s;
    put16(s, extra::Zip64);
    put16(s, 16);
    put64(s, uncompressed);
    put64(s, compressed);
    return s;
}

// The end of the central directory, with the Zip64 records before it when the count, the
// size or the place of the directory overflow the classic record.
std::string endRecords(uint64_t count, uint64_t cdStart, uint64_t cdEnd) {
    const uint64_t cdSize = cdEnd - cdStart;
    std::string t;
    if (count >= Max16 || cdStart >= Max32 || cdSize >= Max32) {
        put32(t, zip64_end::Signature);
        put64(t, zip64_end::Size - zip64_end::VersionMadeBy);
        put16(t, MadeByUnix63);
        put16(t, NeedsZip64);
        put32(t, 0);
        put32(t, 0);
        put64(t, count);
        put64(t, count);
        put64(t, cdSize);
        put64(t, cdStart);
        put32(t, zip64_locator::Signature);
        put32(t, 0);
        put64(t, cdEnd);
        put32(t, 1);
    }
    put32(t, end::Signature);
    put16(t, 0);
    put16(t, 0);
    put16(t, static_cast<uint16_t>(std::min<uint64_t>(count, Max16)));
    put16(t, static_cast<uint16_t>(std::min<uint64_t>(count, Max16)));
    put32(t, static_cast<uint32_t>(std::min<uint64_t>(cdSize, Max32)));
    put32(t, static_cast<uint32_t>(std::min<uint64_t>(cdStart, Max32)));
    put16(t, 0);
    return t;
}

} // namespace

ZipWriter::ZipWriter(int fd, int level, std::string password,
                     ParallelDeflate::PieceDeflater deflater,
                     WholeFileDeflate::FileDeflater fileDeflater)
    : m_fd(fd), m_level(std::clamp(level, 0, 9)), m_password(std::move(password)),
      m_deflater(std::move(deflater)), m_fileDeflater(std::move(fileDeflater)) {
    m_buffer.reserve(BufferSize + 64UL * 1024);
}

ZipWriter::~ZipWriter() = default;

bool ZipWriter::fail(const std::string& why) {
    if (m_error.empty())
        m_error = why;
    return false;
}

bool ZipWriter::failEntry(const std::string& name, const std::string& why) {
    if (m_error.empty()) {
        m_error = why;
        m_errorEntry = name;
    }
    return false;
}

// The archive file refused a write: the disk is full, say. That is no fault of any entry.
bool ZipWriter::failOutput() {
    const int err = errno;
    if (m_error.empty()) {
        m_error = std::strerror(err);
        m_outputFailed = true;
    }
    return false;
}

bool ZipWriter::flush() {
    if (!vaultry::writeAll(m_fd, m_buffer.data(), m_buffer.size()))
        return failOutput();
    m_bufferStart += m_buffer.size();
    m_buffer.clear();
    reportSettled();
    return true;
}

void ZipWriter::reportSettled() {
    const uint64_t now = settled();
    if (!m_onSettled || now <= m_reported)
        return;
    m_reported = now;
    m_onSettled(now);
}

bool ZipWriter::out(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    m_buffer.insert(m_buffer.end(), p, p + size);
    return m_buffer.size() < BufferSize || flush();
}

// Large data goes straight to the file rather than through the buffer.
bool ZipWriter::writeAll(const char* data, size_t size) {
    if (size < BufferSize / 4)
        return out(data, size);
    if (!flush())
        return false;
    if (!vaultry::writeAll(m_fd, data, size))
        return failOutput();
    m_bufferStart += size;
    reportSettled();
    return true;
}

bool ZipWriter::patch(uint64_t at, const std::string& bytes) {
    if (at >= m_bufferStart) {
        std::memcpy(m_buffer.data() + (at - m_bufferStart), bytes.data(), bytes.size());
        return true;
    }
    if (!flush())
        return false;
    if (!writeAllAt(m_fd, at, bytes.data(), bytes.size()))
        return failOutput();
    return true;
}

bool ZipWriter::writeLocalHeader(Entry& e) {
    std::string h;
    put32(h, local::Signature);
    put16(h, e.versionNeeded);
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    // A streamed entry's CRC and sizes are not known yet (all 0 here): its data descriptor
    // carries them, or, stored, they are completed in place later.
    put32(h, e.crc);
    put32(h, e.zip64Local ? Max32 : static_cast<uint32_t>(e.compressed));
    put32(h, e.zip64Local ? Max32 : static_cast<uint32_t>(e.uncompressed));
    std::string extras;
    if (e.zip64Local)
        extras += zip64LocalExtra(e.uncompressed, e.compressed);
    extras += timestampExtra(e.mtime);
    if (e.encrypted)
        extras += aesExtra(e.actualMethod);
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, static_cast<uint16_t>(extras.size()));
    h += e.name;
    h += extras;
    return out(h.data(), h.size());
}

bool ZipWriter::beginFile(const std::string& name, uint64_t size, uint32_t mode, time_t mtime) {
    if (m_inFile || !m_error.empty())
        return fail("internal: entry order");
    if (name.empty() || name.size() > 0xFFFF)
        return fail("unusable entry name");
    Entry e;
    e.name = name;
    e.encrypted = !m_password.empty() && size > 0; // empty files have nothing to hide
    e.zip64Local = size >= Zip64LocalFrom;
    e.flags = static_cast<uint16_t>((e.encrypted ? FlagEncrypted : 0) |
                                    (flagAsUtf8(e.name) ? FlagUtf8 : 0));
    e.actualMethod = m_level == 0 || size == 0 ? MethodStore : MethodDeflate;
    e.method = e.encrypted ? MethodAes : e.actualMethod;
    e.versionNeeded = e.encrypted ? NeedsAes : e.zip64Local ? NeedsZip64 : NeedsDeflate;
    e.mtime = static_cast<uint32_t>(std::max<time_t>(mtime, 0));
    dosDateTime(mtime, e.dosTime, e.dosDate);
    e.externalAttributes = ((S_IFREG | (mode & 07777)) << 16);
    if (size <= WholeFileLimit)
        return beginWhole(std::move(e), static_cast<size_t>(size));
    return beginStreamed(std::move(e));
}

// A large file: written as it comes, after every file before it.
bool ZipWriter::beginStreamed(Entry e) {
    if (!drainFiles(0))
        return false;
    e.offset = m_bufferStart + m_buffer.size();
    if (e.actualMethod == MethodDeflate) {
        e.descriptor = true;
        e.flags |= FlagDataDescriptor;
    } else {
        m_unsettledFrom = e.offset;
    }
    m_entries.push_back(std::move(e));
    if (!writeLocalHeader(m_entries.back()))
        return false;

    m_inFile = true;
    m_chunk.clear();
    m_aes.reset();
    if (m_entries.back().encrypted) {
        std::string header;
        try {
            m_aes = std::make_unique<WinZipAesEncryptor>(m_password, header);
        } catch (const std::runtime_error& err) {
            return fail(err.what());
        }
        m_entries.back().compressed += header.size();
        return out(header.data(), header.size());
    }
    return true;
}

// A file that fits in memory: gathered whole, then deflated and encrypted on a worker while
// the next ones are read.
bool ZipWriter::beginWhole(Entry e, size_t size) {
    if (!makeRoom(size))
        return false;
    auto file = std::make_shared<WholeFileDeflate::File>();
    try {
        file->input = PageBuffer(size);
    } catch (const std::bad_alloc&) {
        return failEntry(e.name, "out of memory while compressing");
    }
    file->deflate = e.actualMethod == MethodDeflate;
    if (e.encrypted)
        file->password = m_password;
    m_entries.push_back(std::move(e));
    m_gather = std::move(file);
    m_inFile = true;
    return true;
}

bool ZipWriter::writeWhole(const char* data, size_t size) {
    WholeFileDeflate::File& f = *m_gather;
    if (size > f.input.size() - f.size)
        return fail("the entry " + m_entries.back().name +
                    " grew beyond its size while it was written");
    std::memcpy(f.input.data() + f.size, data, size);
    f.size += size;
    return true;
}

bool ZipWriter::finishWhole() {
    std::shared_ptr<WholeFileDeflate::File> file = std::move(m_gather);
    m_gather.reset();
    if (file->size == 0 && file->password.empty()) {
        file->ok = true;
        file->done.store(true, std::memory_order_release);
    } else {
        if (!m_files) {
            unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MaxThreads);
            m_files = std::make_unique<WholeFileDeflate>(std::min(m_level, WholeFileLevel), threads,
                                                         m_fileDeflater);
        }
        m_files->submit(file);
    }
    m_pending.push_back(Pending{m_entries.size() - 1, std::move(file)});
    return emitReady();
}

// Waits, writing out finished files, until a file of `incoming` bytes fits beside the ones
// in flight.
bool ZipWriter::makeRoom(size_t incoming) {
    const size_t weight = WholeFileDeflate::File::weightOf(incoming);
    uint64_t seen = m_files ? m_files->finished() : 0;
    for (;;) {
        if (!emitReady())
            return false;
        size_t held = 0;
        for (const Pending& p : m_pending)
            held += p.file->weight();
        if (m_pending.empty() ||
            (m_pending.size() < MaxFilesInFlight && held + weight <= FilesInFlightWeight))
            return true;
        // The oldest is not done, so it went to the workers.
        seen = m_files->waitForMore(seen);
    }
}

// Writes out the finished files at the front, in order; never waits.
bool ZipWriter::emitReady() {
    while (!m_pending.empty() && m_pending.front().file->done.load(std::memory_order_acquire)) {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        if (!emitWhole(p))
            return false;
    }
    return true;
}

bool ZipWriter::drainFiles(size_t leave) {
    while (m_pending.size() > leave) {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        if (!p.file->done.load(std::memory_order_acquire))
            m_files->wait(*p.file);
        if (!emitWhole(p))
            return false;
    }
    return true;
}

// One whole file's entry: its header, now that everything in it is known, and its data.
bool ZipWriter::emitWhole(Pending& p) {
    Entry& e = m_entries[p.entry];
    const WholeFileDeflate::File& f = *p.file;
    if (!f.ok)
        return failEntry(e.name, f.why);
    e.offset = m_bufferStart + m_buffer.size();
    e.crc = f.crc;
    e.uncompressed = f.size;
    e.actualMethod = f.deflated ? MethodDeflate : MethodStore;
    if (!e.encrypted)
        e.method = e.actualMethod;
    e.compressed = f.aesHeader.size() + f.dataSize() + f.aesCode.size();
    return writeLocalHeader(e) && out(f.aesHeader.data(), f.aesHeader.size()) &&
           writeAll(f.data(), f.dataSize()) && out(f.aesCode.data(), f.aesCode.size());
}

bool ZipWriter::emit(const char* data, size_t size) {
    if (size == 0)
        return true;
    m_entries.back().compressed += size;
    if (!m_aes)
        return out(data, size);
    m_scratch.assign(data, data + size);
    m_aes->encrypt(reinterpret_cast<uint8_t*>(m_scratch.data()), size);
    return out(m_scratch.data(), size);
}

bool ZipWriter::submitChunk(bool last) {
    if (!m_deflate) {
        unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MaxThreads);
        m_deflate = std::make_unique<ParallelDeflate>(m_level, threads, m_deflater);
    }
    m_deflate->submit(std::move(m_chunk), last);
    m_chunk.clear();
    // Enough pieces in flight to keep every worker busy, and no more: memory stays flat.
    return drain(last ? 0 : 2 * m_deflate->threads());
}

bool ZipWriter::drain(size_t leave) {
    std::vector<char> piece;
    std::string why;
    while (m_deflate && m_deflate->pending() > leave) {
        if (!m_deflate->takeOldest(piece, why))
            return fail(why);
        if (!emit(piece.data(), piece.size()))
            return false;
    }
    return true;
}

bool ZipWriter::write(const char* data, size_t size) {
    if (!m_inFile)
        return fail("internal: no entry");
    if (size == 0)
        return true;
    if (m_gather)
        return writeWhole(data, size);
    Entry& e = m_entries.back();
    e.crc = static_cast<uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
    e.uncompressed += size;
    if (e.actualMethod == MethodStore)
        return emit(data, size);
    m_chunk.insert(m_chunk.end(), data, data + size);
    return m_chunk.size() < ChunkSize || submitChunk(false);
}

bool ZipWriter::finishFile() {
    if (!m_inFile)
        return fail("internal: no entry");
    m_inFile = false;
    if (m_gather)
        return finishWhole();
    Entry& e = m_entries.back();
    if (e.actualMethod == MethodDeflate && !submitChunk(true))
        return false;
    if (m_aes) {
        std::string code = m_aes->finish();
        if (!out(code.data(), code.size()))
            return false;
        e.compressed += code.size();
        m_aes.reset();
    }
    if (!e.zip64Local && (e.compressed > Max32 || e.uncompressed > Max32))
        return fail("the entry " + e.name + " grew beyond its size while it was written");

    return e.descriptor ? writeDescriptor(e) : completeLocalHeader(e);
}

// The CRC (what the central directory holds, for an AES entry too) and the sizes, as wide as
// the local header announced with its Zip64 field.
bool ZipWriter::writeDescriptor(const Entry& e) {
    std::string d;
    put32(d, descriptor::Signature);
    put32(d, e.crc);
    if (e.zip64Local) {
        put64(d, e.compressed);
        put64(d, e.uncompressed);
    } else {
        put32(d, static_cast<uint32_t>(e.compressed));
        put32(d, static_cast<uint32_t>(e.uncompressed));
    }
    return out(d.data(), d.size());
}

// A stored streamed entry's local header went out before its data: its CRC and sizes are
// written into it now (its method was settled when it began). The Zip64 field, when there is
// one, comes first among its extra fields. From here on, what follows the header is settled.
bool ZipWriter::completeLocalHeader(const Entry& e) {
    std::string fields;
    put32(fields, e.crc);
    put32(fields, e.zip64Local ? Max32 : static_cast<uint32_t>(e.compressed));
    put32(fields, e.zip64Local ? Max32 : static_cast<uint32_t>(e.uncompressed));
    if (!patch(e.offset + local::Crc, fields))
        return false;
    if (e.zip64Local && !patch(e.offset + local::Size + e.name.size(),
                               zip64LocalExtra(e.uncompressed, e.compressed)))
        return false;
    m_unsettledFrom = UINT64_MAX;
    reportSettled();
    return true;
}

bool ZipWriter::addDirectory(const std::string& name, uint32_t mode, time_t mtime) {
    std::string folder = name;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    if (!beginFile(folder, 0, mode, mtime))
        return false;
    m_entries.back().externalAttributes = ((S_IFDIR | (mode & 07777)) << 16) | 0x10;
    return finishFile();
}

bool ZipWriter::close() {
    if (m_inFile || !m_error.empty())
        return fail(m_error.empty() ? "internal: entry still open" : m_error);
    if (!drainFiles(0))
        return false;
    const uint64_t cdStart = m_bufferStart + m_buffer.size();
    for (const Entry& e : m_entries) {
        const std::string h = centralRecordOf(e);
        if (!out(h.data(), h.size()))
            return false;
    }
    const uint64_t cdEnd = m_bufferStart + m_buffer.size();
    const std::string t = endRecords(m_entries.size(), cdStart, cdEnd);
    return out(t.data(), t.size()) && flush();
}

std::string ZipWriter::centralRecordOf(const Entry& e) {
    std::string zip64;
    if (e.uncompressed >= Max32)
        put64(zip64, e.uncompressed);
    if (e.compressed >= Max32)
        put64(zip64, e.compressed);
    if (e.offset >= Max32)
        put64(zip64, e.offset);
    std::string extras;
    if (!zip64.empty()) {
        put16(extras, extra::Zip64);
        put16(extras, static_cast<uint16_t>(zip64.size()));
        extras += zip64;
    }
    extras += timestampExtra(e.mtime);
    if (e.encrypted)
        extras += aesExtra(e.actualMethod);
    std::string h;
    put32(h, central::Signature);
    put16(h, MadeByUnix63);
    put16(h, std::max<uint16_t>(e.versionNeeded, zip64.empty() ? 0 : NeedsZip64));
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    put32(h, e.crc);
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(e.compressed, Max32)));
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(e.uncompressed, Max32)));
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, static_cast<uint16_t>(extras.size()));
    put16(h, 0); // comment
    put16(h, 0); // disk
    put16(h, 0); // internal attributes
    put32(h, e.externalAttributes);
    put32(h, static_cast<uint32_t>(std::min<uint64_t>(e.offset, Max32)));
    h += e.name;
    h += extras;
    return h;
}

} // namespace vaultry
