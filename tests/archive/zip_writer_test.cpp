#include "archive_sandbox.h"

#include "archive/archive_handles.h"
#include "archive/file_descriptor.h"
#include "archive/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <zlib.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <new>
#include <stdexcept>

using namespace archive_test;

namespace {

struct WrittenEntry {
    std::string name;
    uint16_t method;       // as in the header (99: AES)
    uint16_t actualMethod; // from the AES extra field, else the header's
    uint64_t compressed;
    uint64_t uncompressed = 0;
    uint32_t crc = 0;
    uint64_t offset = 0; // of the local header
    uint16_t flags = 0;
};

std::vector<WrittenEntry> centralEntries(const std::string& zip) {
    std::vector<WrittenEntry> out;
    for (size_t at : centralRecordOffsets(zip)) {
        WrittenEntry e;
        uint16_t nameLen = le16(zip, at + 28), extraLen = le16(zip, at + 30);
        e.name = zip.substr(at + 46, nameLen);
        e.method = e.actualMethod = le16(zip, at + 10);
        e.compressed = le32(zip, at + 20);
        e.uncompressed = le32(zip, at + 24);
        e.crc = le32(zip, at + 16);
        e.offset = le32(zip, at + 42);
        e.flags = le16(zip, at + 8);
        for (size_t x = at + 46 + nameLen; x + 4 <= at + 46 + nameLen + extraLen;
             x += 4u + le16(zip, x + 2)) {
            if (le16(zip, x) == 0x9901)
                e.actualMethod = le16(zip, x + 9);
        }
        out.push_back(e);
    }
    return out;
}

// Reads every entry back through libarchive, checking CRCs and authentication codes.
std::map<std::string, std::string> readBack(const fs::path& zip, const std::string& password,
                                            std::string& problem) {
    vaultry::Utf8LocaleScope utf8;
    std::map<std::string, std::string> files;
    vaultry::ArchiveReader r(archive_read_new());
    archive_read_support_format_zip_seekable(r.get());
    if (!password.empty())
        archive_read_add_passphrase(r.get(), password.c_str());
    if (archive_read_open_filename(r.get(), zip.c_str(), 65536) != ARCHIVE_OK) {
        problem = archive_error_string(r.get());
        return files;
    }
    archive_entry* e;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK) {
        std::string data;
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(r.get(), buf, sizeof buf)) > 0)
            data.append(buf, static_cast<size_t>(n));
        if (n < 0)
            problem = archive_error_string(r.get());
        files[archive_entry_pathname_utf8(e)] = data;
    }
    if (rc != ARCHIVE_EOF)
        problem = archive_error_string(r.get());
    return files;
}

// A fault put in place of a worker's deflate, and the reason the writer must give for it.
struct FaultCase {
    const char* label;
    std::function<bool()> fault;
    std::string why;
};

std::vector<FaultCase> faultCases() {
    return {
        {"out of memory", []() -> bool { throw std::bad_alloc(); },
         "out of memory while compressing"},
        {"deflate refuses", [] { return false; }, "deflate failed"},
        {"other exception", []() -> bool { throw std::runtime_error("boom"); },
         "compression failed: boom"},
    };
}

// Writes the files in order, in 256 KiB blocks as the engine feeds the writer, at level 9;
// `afterFile` may add more after a file (a directory, say).
template <class Files>
void writeZip(const fs::path& zip, const Files& files, const std::string& password,
              const std::function<void(vaultry::ZipWriter&, const std::string&)>& afterFile = {}) {
    vaultry::FileDescriptor fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    vaultry::ZipWriter w(fd.get(), 9, password);
    for (const auto& [name, data] : files) {
        ASSERT_TRUE(w.beginFile(name, data.size(), 0644, 1700000000)) << w.error();
        for (size_t at = 0; at < data.size(); at += 256UL * 1024)
            ASSERT_TRUE(
                w.write(data.data() + at, std::min<size_t>(256UL * 1024, data.size() - at)));
        ASSERT_TRUE(w.finishFile()) << w.error();
        if (afterFile)
            afterFile(w, name);
    }
    ASSERT_TRUE(w.close()) << w.error();
}

class ZipWriterTest : public ::testing::TestWithParam<std::string> {
protected:
    Sandbox box;
};

} // namespace

// Data that does not compress is stored rather than made bigger; the rest is deflated. Either
// way it comes back intact, written in one piece or in blocks.
TEST_P(ZipWriterTest, StoresWhatDoesNotCompressAndDeflatesTheRest) {
    const std::string password = GetParam();
    const std::map<std::string, std::string> files = {
        {"random-small", pseudoRandomBytes(50000, 1)},
        {"random-large", pseudoRandomBytes(3UL * 1024 * 1024, 2)},
        {"text-small", textLike(50000, 3)},
        {"text-large", textLike(3UL * 1024 * 1024, 4)},
        {"empty", ""},
    };
    const fs::path zip = box / "w.zip";
    ASSERT_NO_FATAL_FAILURE(writeZip(zip, files, password));
    for (const WrittenEntry& e : centralEntries(readFile(zip))) {
        const bool random = e.name.rfind("random", 0) == 0;
        const bool empty = e.name == "empty";
        EXPECT_EQ(e.actualMethod, random || empty ? 0 : 8) << e.name;
        EXPECT_EQ(e.method, password.empty() || empty ? e.actualMethod : 99) << e.name;
        if (random) {
            EXPECT_LE(e.compressed, files.at(e.name).size() + 28) << e.name;
        } else if (!empty) {
            EXPECT_LT(e.compressed, files.at(e.name).size() / 2) << e.name;
        }
    }
    std::string problem;
    EXPECT_EQ(readBack(zip, password, problem), files);
    EXPECT_EQ(problem, "");
}

INSTANTIATE_TEST_SUITE_P(Archive, ZipWriterTest, ::testing::Values("", "pass word"),
                         [](const auto& row) {
                             return std::string(row.param.empty() ? "Plain" : "Encrypted");
                         });

// More entries than the classic end record can count need the Zip64 end records.
TEST(ZipWriter, SixtyFiveThousandEntriesUseTheZip64Directory) {
    Sandbox box;
    const fs::path zip = box / "many.zip";
    const int count = 70000;
    {
        vaultry::FileDescriptor fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        vaultry::ZipWriter w(fd.get(), 9, "");
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i);
            ASSERT_TRUE(w.beginFile(name, 1, 0644, 1700000000));
            ASSERT_TRUE(w.write("x", 1));
            ASSERT_TRUE(w.finishFile());
        }
        ASSERT_TRUE(w.close()) << w.error();
    }
    std::string problem;
    auto files = readBack(zip, "", problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(files.size(), static_cast<size_t>(count));
    EXPECT_EQ(files["f69999"], "x");
    if (::system("command -v 7z >/dev/null 2>&1") == 0) {
        EXPECT_EQ(::system(("7z t -bso0 -bsp0 '" + zip.string() + "'").c_str()), 0);
    }
}

// A worker that cannot deflate its piece (memory runs out, or zlib refuses) fails the entry
// with the reason; before, an exception there ended the whole program. The fault strikes the
// second piece, while later pieces of compressible data are still queued behind it. (Only
// files above the whole-file limit are deflated in pieces.)
TEST(ZipWriter, AWorkerThatCannotDeflateFailsTheEntryWithTheReason) {
    const std::string data = textLike(vaultry::ZipWriter::WholeFileLimit + (8u << 20), 7);
    for (const FaultCase& c : faultCases()) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        const fs::path zip = box / "fault.zip";
        vaultry::FileDescriptor fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        std::atomic<int> pieces{0};
        vaultry::ZipWriter w(fd.get(), 6, "",
                             [&](void* stream, vaultry::ParallelDeflate::Piece& piece) {
                                 if (++pieces == 2)
                                     return c.fault();
                                 return vaultry::ParallelDeflate::deflatePiece(stream, piece);
                             });
        ASSERT_TRUE(w.beginFile("big.txt", data.size(), 0644, 1700000000));
        bool ok = true;
        for (size_t at = 0; ok && at < data.size(); at += 256UL * 1024)
            ok = w.write(data.data() + at, std::min<size_t>(256UL * 1024, data.size() - at));
        ok = ok && w.finishFile() && w.close();
        EXPECT_FALSE(ok);
        EXPECT_EQ(w.error(), c.why);
    }
}

// The same for files deflated whole: the fault strikes the second file while later ones are
// queued behind it, the writer stops with the reason and names that file (the caller is
// already writing a later one), and nothing after it is written.
TEST(ZipWriter, AWorkerThatCannotDeflateAWholeFileFailsWithTheReasonAndTheFile) {
    // The second file is told apart by its size: the workers take files in any order.
    const std::string data = textLike(3u << 20, 8);
    const std::string second = textLike((3u << 20) + 1, 9);
    for (const FaultCase& c : faultCases()) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        const fs::path zip = box / "fault.zip";
        vaultry::FileDescriptor fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        vaultry::ZipWriter w(
            fd.get(), 9, "pw", vaultry::ParallelDeflate::deflatePiece,
            [&](libdeflate_compressor* compressor, vaultry::WholeFileDeflate::File& file) {
                if (file.size == second.size())
                    return c.fault();
                return vaultry::WholeFileDeflate::deflateFile(compressor, file);
            });
        bool ok = true;
        for (int i = 0; ok && i < 8; ++i) {
            const std::string name = "f" + std::to_string(i) + ".dbf";
            const std::string& bytes = i == 1 ? second : data;
            ok = w.beginFile(name, bytes.size(), 0644, 1700000000) &&
                 w.write(bytes.data(), bytes.size()) && w.finishFile();
        }
        ok = ok && w.close();
        EXPECT_FALSE(ok);
        EXPECT_EQ(w.error(), c.why);
        EXPECT_EQ(w.errorEntry(), "f1.dbf");
        EXPECT_EQ(readFile(zip).find("f2.dbf"), std::string::npos);
    }
}

// Files are deflated whole in the background, several at once, and large ones in pieces as
// they come; whatever the mix, the archive holds the entries in the order they were given,
// each local header agrees with the central directory, and every entry reads back intact in
// libarchive and in 7-Zip. A file deflated in pieces is flagged for a data descriptor: its
// local header holds no CRC or sizes (nothing written is changed afterwards), and the
// descriptor after its data holds those of the central directory.
TEST(ZipWriter, KeepsTheOrderGivenAcrossWholeAndPiecewiseFiles) {
    const uint64_t limit = vaultry::ZipWriter::WholeFileLimit;
    std::vector<std::pair<std::string, std::string>> files = {
        {"m-small.txt", textLike(70000, 11)},
        {"z-over-limit.dbf", textLike(limit + (3u << 20), 12)},
        {"b-empty", ""},
        {"y-random.bin", pseudoRandomBytes(5u << 20, 13)},
        {"a-at-limit.dbf", textLike(limit, 14)},
        {"k-over-limit-random.bin", pseudoRandomBytes(limit + 1, 15)},
        {"c-one-byte", "x"},
    };
    for (int i = 0; i < 24; ++i)
        files.emplace_back(
            "memo" + std::to_string(23 - i) + ".txt",
            textLike(1000 + 9000 * static_cast<size_t>(i), static_cast<uint32_t>(20 + i)));
    files.emplace_back("x-after-memos.dbf", textLike(7u << 20, 50));
    for (const std::string password : {"", "pass word"}) {
        SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
        Sandbox box;
        const fs::path zip = box / "order.zip";
        ASSERT_NO_FATAL_FAILURE(
            writeZip(zip, files, password, [](vaultry::ZipWriter& w, const std::string& name) {
                if (name == "b-empty") {
                    ASSERT_TRUE(w.addDirectory("folder", 0755, 1700000000)) << w.error();
                }
            }));
        const std::string bytes = readFile(zip);
        const std::vector<WrittenEntry> entries = centralEntries(bytes);
        std::vector<std::string> order;
        for (const auto& [name, data] : files) {
            order.push_back(name);
            if (name == "b-empty")
                order.push_back("folder/");
        }
        std::vector<std::string> written;
        uint64_t previous = 0;
        for (const WrittenEntry& e : entries) {
            SCOPED_TRACE(e.name);
            written.push_back(e.name);
            EXPECT_TRUE(written.size() == 1 || e.offset > previous);
            previous = e.offset;
            ASSERT_EQ(bytes.compare(e.offset, 4, "PK\3\4"), 0);
            EXPECT_EQ(le16(bytes, e.offset + 6), e.flags);
            EXPECT_EQ(le16(bytes, e.offset + 8), e.method);
            const bool inPieces = e.uncompressed > limit;
            EXPECT_EQ((e.flags & 0x0008) != 0, inPieces);
            EXPECT_EQ(le32(bytes, e.offset + 14), inPieces ? 0 : e.crc);
            EXPECT_EQ(le32(bytes, e.offset + 18), inPieces ? 0 : e.compressed);
            EXPECT_EQ(le32(bytes, e.offset + 22), inPieces ? 0 : e.uncompressed);
            EXPECT_EQ(bytes.substr(e.offset + 30, le16(bytes, e.offset + 26)), e.name);
            const size_t dataEnd = e.offset + 30 + le16(bytes, e.offset + 26) +
                                   le16(bytes, e.offset + 28) + e.compressed;
            if (inPieces) {
                EXPECT_EQ(le32(bytes, dataEnd), 0x08074b50u);
                EXPECT_EQ(le32(bytes, dataEnd + 4), e.crc);
                EXPECT_EQ(le32(bytes, dataEnd + 8), e.compressed);
                EXPECT_EQ(le32(bytes, dataEnd + 12), e.uncompressed);
            } else {
                EXPECT_NE(le32(bytes, dataEnd), 0x08074b50u);
            }
            // A file over the limit stays deflate, random or not: its pieces that do not
            // compress are stored blocks inside the deflate stream.
            const bool random = e.name.find("random") != std::string::npos;
            const bool stored = (random && e.uncompressed <= limit) || e.name == "b-empty" ||
                                e.name == "folder/" || e.name == "c-one-byte";
            EXPECT_EQ(e.actualMethod, stored ? 0 : 8);
        }
        EXPECT_EQ(written, order);
        std::string problem;
        std::map<std::string, std::string> back = readBack(zip, password, problem);
        EXPECT_EQ(problem, "");
        for (const auto& [name, data] : files)
            EXPECT_TRUE(back[name] == data) << name;
        if (::system("command -v 7z >/dev/null 2>&1") == 0) {
            EXPECT_EQ(
                ::system(("7z t -bso0 -bsp0 '-p" + password + "' '" + zip.string() + "'").c_str()),
                0);
        }
    }
}

namespace {

// A large file made of parts: 'r' random bytes, 't' text.
struct MixedFileCase {
    const char* label;
    std::vector<std::pair<char, size_t>> parts;
    const char* password;
};

// The most a large file may take: every random part as stored blocks, every text part no more
// than zlib makes of it alone at level 9, and a little per part and per piece for the seams.
uint64_t sizeBound(const MixedFileCase& c, const std::vector<std::string>& parts) {
    uint64_t bound = 0, total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        total += parts[i].size();
        if (c.parts[i].first == 'r') {
            bound += parts[i].size() + 5 * ((parts[i].size() + 0xFFFE) / 0xFFFF);
        } else {
            uLongf packed = compressBound(static_cast<uLong>(parts[i].size()));
            std::vector<Bytef> out(packed);
            EXPECT_EQ(compress2(out.data(), &packed,
                                reinterpret_cast<const Bytef*>(parts[i].data()),
                                static_cast<uLong>(parts[i].size()), 9),
                      Z_OK);
            bound += packed;
        }
        bound += 1024;
    }
    const uint64_t pieces = total / (1u << 20) + 1;
    return bound + 16 * pieces + 28; // AES: salt, verifier and authentication code
}

class MixedLargeFile : public ::testing::TestWithParam<MixedFileCase> {
protected:
    Sandbox box;
};

} // namespace

// A large file is packed in pieces, and each piece that does not compress goes into the
// deflate stream as stored blocks: the entry stays deflate, random parts cost their own size,
// and the text around them is still deflated (before, one incompressible start stored the
// whole file). 7-Zip and our own restore read the result back intact.
TEST_P(MixedLargeFile, StoresOnlyThePiecesThatDoNotCompress) {
    const MixedFileCase& c = GetParam();
    std::vector<std::string> parts;
    std::string data;
    for (const auto& [kind, size] : c.parts) {
        const auto seed = static_cast<uint32_t>(parts.size() + 100);
        parts.push_back(kind == 'r' ? pseudoRandomBytes(size, seed) : textLike(size, seed));
        data += parts.back();
    }
    ASSERT_GT(data.size(), vaultry::ZipWriter::WholeFileLimit);
    const fs::path zip = box / "mixed.zip";
    ASSERT_NO_FATAL_FAILURE(
        writeZip(zip, std::map<std::string, std::string>{{"mixed.dbf", data}}, c.password));
    const std::vector<WrittenEntry> entries = centralEntries(readFile(zip));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].actualMethod, 8);
    EXPECT_LE(entries[0].compressed, sizeBound(c, parts));

    EngineLog log;
    TUnzipCtl unzip;
    unpackLikeWindow(unzip, zip, box / "ours", c.password, &log);
    EXPECT_EQ(log.messages, std::vector<int>{vaultry::Summary});
    EXPECT_TRUE(readFile(box / "ours" / "mixed.dbf") == data) << "our restore";
    if (::system("command -v 7z >/dev/null 2>&1") == 0) {
        const std::string command = "7z x -y -bso0 -bsp0 '-p" + std::string(c.password) + "' '-o" +
                                    (box / "7z").string() + "' '" + zip.string() + "'";
        EXPECT_EQ(::system(command.c_str()), 0);
        EXPECT_TRUE(readFile(box / "7z" / "mixed.dbf") == data) << "7-Zip";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archive, MixedLargeFile,
    ::testing::Values(
        MixedFileCase{"RandomThenText", {{'r', 1u << 20}, {'t', 13u << 20}}, "pass word"},
        MixedFileCase{"TextThenRandomToTheEnd", {{'t', 12u << 20}, {'r', (2u << 20) + 12345}}, ""},
        MixedFileCase{"RandomAcrossPieceBoundaries",
                      {{'t', (11u << 19)}, {'r', (9u << 18)}, {'t', (11u << 19)}},
                      "pass word"},
        MixedFileCase{"AllRandom", {{'r', (12u << 20) + 1}}, ""}),
    [](const auto& row) { return std::string(row.param.label); });

// A caller that writes more than it announced gets a failure, not an overrun of the buffer
// that holds the file.
TEST(ZipWriter, MoreDataThanAnnouncedFails) {
    Sandbox box;
    vaultry::FileDescriptor fd(
        ::open((box / "grow.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    vaultry::ZipWriter w(fd.get(), 9, "");
    ASSERT_TRUE(w.beginFile("grows.txt", 10, 0644, 1700000000));
    ASSERT_TRUE(w.write("0123456789", 10));
    EXPECT_FALSE(w.write("!", 1));
    EXPECT_EQ(w.error(), "the entry grows.txt grew beyond its size while it was written");
}
