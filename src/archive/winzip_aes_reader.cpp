/*
 * Reads and decrypts one WinZip AES-256 zip entry with a password, giving its stored or inflated
 * bytes. WinZipAesArchive reads the file's central directory and indexes its entries by name. open
 * checks an entry and builds a WinZipAesEntryReader, which verifies the password against the
 * header and then serves read calls along one of three paths: a whole-entry inflate with
 * libdeflate, streaming zlib inflate, or stored bytes. All paths decrypt through one
 * WinZipAesDecryptor and keep a running CRC and byte count. When data runs out they run finish,
 * which checks for leftover data and then checks the authentication code, the size and, for AE-1,
 * the CRC.
 */
#include "archive/winzip_aes_reader.h"

#include "archive/zip_format.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultry {

namespace {

constexpr size_t InputBlock = 256UL * 1024;
// Entries inflated in one piece: the compressed and the inflated bytes are held at once.
constexpr uint64_t WholeEntryLimit = 12ull << 20;
constexpr uint8_t Aes256 = 3;

bool asciiOnly(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

bool isOwnWinZipAesEntry(const ZipDirectoryEntry& e) {
    // The minimum of 28 bytes (16 salt, 2 verifier, 10 code) keeps the subtraction in the reader's
    // constructor from wrapping.
    return e.method == zip_format::MethodAes && e.aes &&
           (e.flags & zip_format::FlagEncrypted) != 0 && e.aesStrength == Aes256 &&
           (e.aesVersion == 1 || e.aesVersion == 2) &&
           (e.aesMethod == zip_format::MethodStore || e.aesMethod == zip_format::MethodDeflate) &&
           e.compressedSize >=
               winzip_aes::SaltSize + winzip_aes::VerifierSize + winzip_aes::AuthCodeSize;
}

WinZipAesEntryReader::WinZipAesEntryReader(ZipByteReader read, const ZipDirectoryEntry& entry,
                                           uint64_t dataOffset, const std::string& password,
                                           InflateAllowance* allowance)
    : m_read(std::move(read)), m_entry(entry) {
    constexpr size_t Header = winzip_aes::SaltSize + winzip_aes::VerifierSize;
    uint8_t header[Header];
    if (!isOwnWinZipAesEntry(entry) || !m_read(dataOffset, header, Header)) {
        m_error = "cannot read the entry's encryption header";
        return;
    }
    m_aes = std::make_unique<WinZipAesDecryptor>(password, header);
    if (!m_aes->passwordMatches()) {
        m_error = "Incorrect passphrase";
        return;
    }
    m_next = dataOffset + Header;
    // Counts ciphertext only: a compressed size of 1028 leaves 1028 - 18 - 10 = 1000 bytes.
    m_remaining = entry.compressedSize - Header - winzip_aes::AuthCodeSize;
    // Method 8 is deflate. Small entries are inflated whole when the allowance grants both the
    // inflated and the stored size; if it refuses, the entry is streamed rather than failed.
    if (entry.aesMethod == 8 && entry.size <= WholeEntryLimit && m_remaining <= WholeEntryLimit &&
        (!allowance || allowance->take(entry.size + m_remaining))) {
        m_whole = true;
        m_allowance = allowance;
        // Recorded so that the destructor gives back exactly what was taken, and nothing when
        // there is no allowance.
        m_taken = allowance ? entry.size + m_remaining : 0;
        return;
    }
    if (entry.aesMethod == 8) {
        // Negative window bits make zlib read a raw deflate stream with no zlib header, as zip
        // stores it.
        if (inflateInit2(&m_z, -15) != Z_OK) {
            m_error = "cannot start inflating";
            return;
        }
        m_zOpen = true;
    }
    // Blocks are at most 256 KiB and at least 1 byte: 1000 remaining bytes give a 1000-byte
    // buffer.
    m_in.resize(
        static_cast<size_t>(std::min<uint64_t>(InputBlock, std::max<uint64_t>(m_remaining, 1))));
}

WinZipAesEntryReader::~WinZipAesEntryReader() {
    if (m_allowance)
        m_allowance->giveBack(m_taken);
    if (m_zOpen)
        inflateEnd(&m_z);
}

long long WinZipAesEntryReader::failed(const std::string& why) {
    if (m_error.empty())
        m_error = why;
    return -1;
}

// Reads and decrypts the next block of stored bytes.
bool WinZipAesEntryReader::fill() {
    // Called only when the previous block is used up. The decrypted block feeds both the stored
    // path (m_inAt/m_inEnd) and zlib (next_in/avail_in). Asking for more when nothing remains is
    // reported as truncation.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(m_in.size(), m_remaining));
    if (n == 0 || !m_read(m_next, m_in.data(), n)) {
        m_error = "the entry's data is cut short";
        return false;
    }
    m_aes->decrypt(m_in.data(), n);
    m_next += n;
    m_remaining -= n;
    m_inAt = 0;
    m_inEnd = n;
    m_z.next_in = m_in.data();
    m_z.avail_in = static_cast<uInt>(n);
    return true;
}

// Reads, decrypts and inflates the whole entry; what it makes must be exactly the declared
// size, from exactly the stored bytes.
bool WinZipAesEntryReader::inflateWhole() {
    // Both buffers in whole pages from the system, given back the moment they go: the
    // allocator would keep them for the thread's next entry, and a few threads reading at once
    // would hold that much each.
    PageBuffer in(static_cast<size_t>(m_remaining));
    auto* const stored = reinterpret_cast<uint8_t*>(in.data());
    if (!m_read(m_next, stored, in.size())) {
        m_error = "the entry's data is cut short";
        return false;
    }
    m_aes->decrypt(stored, in.size());
    m_next += m_remaining;
    m_remaining = 0;
    m_out = PageBuffer(static_cast<size_t>(m_entry.size));
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    size_t usedIn = 0, made = 0;
    const libdeflate_result rc =
        d ? libdeflate_deflate_decompress_ex(d.get(), stored, in.size(), m_out.data(), m_out.size(),
                                             &usedIn, &made)
          : LIBDEFLATE_BAD_DATA;
    const size_t storedSize = in.size();
    // The compressed copy is freed before any output is handed out, so only the inflated bytes
    // stay held.
    in.reset();
    m_inAt = m_inEnd = 0;
    // The output buffer has the declared size, so running out of room means the entry inflates to
    // more than it declares.
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
        m_error = "the entry holds more data than it declares";
        return false;
    }
    if (rc != LIBDEFLATE_SUCCESS) {
        m_error = "inflate: broken data";
        return false;
    }
    if (usedIn != storedSize) {
        m_error = "data follows the end of the entry's compressed stream";
        return false;
    }
    m_outSize = made; // shorter than declared: finish() says so
    return true;
}

// Past the end of the data: nothing may be left over, and every check must pass.
bool WinZipAesEntryReader::finish() {
    // With zlib, unread input sits in avail_in; on the stored path it lies between m_inAt and
    // m_inEnd.
    if (m_remaining > 0 || (m_zOpen ? m_z.avail_in > 0 : m_inAt < m_inEnd)) {
        m_error = "data follows the end of the entry's compressed stream";
        return false;
    }
    uint8_t code[winzip_aes::AuthCodeSize];
    // The 10-byte code lies right after the ciphertext, where m_next now points.
    if (!m_read(m_next, code, sizeof code)) {
        m_error = "the entry's authentication code is missing";
        return false;
    }
    if (!m_aes->authentic(code)) {
        m_error = "ZIP bad Authentication code";
        return false;
    }
    if (m_delivered != m_entry.size) {
        m_error = "the entry's size differs from the one declared";
        return false;
    }
    // AE-2 leaves the CRC out (0): the authentication code stands for it.
    if (m_entry.aesVersion == 1 && m_crc != m_entry.crc) {
        m_error = "ZIP bad CRC";
        return false;
    }
    return true;
}

long long WinZipAesEntryReader::read(char* out, size_t size) {
    // Any error, including one from the constructor, makes every call return -1.
    if (!m_error.empty() || !m_aes)
        return failed("cannot read the entry");
    if (m_done || size == 0)
        return 0;
    size_t produced = 0;
    if (m_whole) {
        // The entry is inflated on the first read and then served from memory. The buffer is freed
        // as soon as its last byte is copied, and the next call, producing 0, runs finish.
        if (!m_wholeRead) {
            m_wholeRead = true;
            if (!inflateWhole())
                return -1;
        }
        produced = std::min(size, m_outSize - m_outAt);
        std::copy_n(m_out.data() + m_outAt, produced, out);
        m_outAt += produced;
        if (m_outAt == m_outSize) {
            m_out.reset();
            m_outAt = m_outSize = 0;
        }
    } else if (m_zOpen) {
        m_z.next_out = reinterpret_cast<Bytef*>(out);
        // avail_out is a uInt, so each call asks for at most 1 GiB; a larger request just gets
        // fewer bytes.
        m_z.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        const uInt asked = m_z.avail_out;
        while (m_z.avail_out > 0 && !m_streamEnd) {
            if (m_z.avail_in == 0 && !fill())
                return -1;
            const int rc = inflate(&m_z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
                m_streamEnd = true;
            else if (rc != Z_OK)
                return failed(std::string("inflate: ") + (m_z.msg ? m_z.msg : "broken data"));
        }
        produced = asked - m_z.avail_out;
    } else {
        while (produced < size && (m_inAt < m_inEnd || m_remaining > 0)) {
            if (m_inAt == m_inEnd && !fill())
                return -1;
            const size_t n = std::min(size - produced, m_inEnd - m_inAt);
            std::copy_n(m_in.data() + m_inAt, n, out + produced);
            m_inAt += n;
            produced += n;
        }
        m_streamEnd = m_inAt == m_inEnd && m_remaining == 0;
    }
    // Checked on every call, so an entry longer than declared is caught as soon as it passes
    // entry.size.
    if (produced > m_entry.size - m_delivered)
        return failed("the entry holds more data than it declares");
    // libdeflate's CRC is the same function as zlib's, several times faster.
    m_crc = libdeflate_crc32(m_crc, out, produced);
    m_delivered += produced;
    // A call that produces nothing marks the end: finish runs once, and later calls return 0
    // through m_done.
    if (produced > 0)
        return static_cast<long long>(produced);
    if (!finish())
        return -1;
    m_done = true;
    return 0;
}

WinZipAesArchive::WinZipAesArchive(const std::string& path, const std::string& password,
                                   InflateAllowance* allowance)
    : m_password(password), m_allowance(allowance) {
    // Without a password nothing is opened or indexed, so open returns null for every name.
    if (password.empty())
        return;
    m_fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!m_fd.valid() || ::fstat(m_fd.get(), &st) != 0)
        return;
    const int fd = m_fd.get();
    // The function captures only the descriptor number. Readers made by open keep a copy of it, so
    // they depend on m_fd still holding the file open.
    m_read = [fd](uint64_t offset, void* out, size_t size) {
        return readAllAt(fd, offset, out, size);
    };
    std::string why;
    if (!readZipDirectory(m_read, static_cast<uint64_t>(st.st_size), m_directory, why)) {
        // An unreadable directory leaves the archive empty instead of failing the constructor.
        m_directory = {};
        return;
    }
    for (size_t i = 0; i < m_directory.entries.size(); ++i) {
        auto [at, added] = m_byName.emplace(m_directory.entries[i].name, static_cast<long>(i));
        // A name that appears twice is marked -1, and open refuses it.
        if (!added)
            at->second = -1; // which of the two libarchive means is unclear
    }
}

WinZipAesArchive::~WinZipAesArchive() = default;

std::unique_ptr<WinZipAesEntryReader> WinZipAesArchive::open(const std::string& name,
                                                             unsigned long long size) {
    const auto at = m_byName.find(name);
    if (at == m_byName.end() || at->second < 0)
        return nullptr;
    const ZipDirectoryEntry* found = &m_directory.entries[static_cast<size_t>(at->second)];
    // A name in another code page would be converted by libarchive and not match by chance.
    if (!found || !isOwnWinZipAesEntry(*found) || found->size != size ||
        (!(found->flags & zip_format::FlagUtf8) && !asciiOnly(found->name)))
        return nullptr;
    uint64_t dataOffset = 0;
    std::string why;
    if (!zipEntryDataOffset(m_read, m_directory, *found, dataOffset, why))
        return nullptr;
    return std::make_unique<WinZipAesEntryReader>(m_read, *found, dataOffset, m_password,
                                                  m_allowance);
}

} // namespace vaultry
