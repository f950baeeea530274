#include "archive_sandbox.h"

#include "archive/archive_handles.h"
#include "archive/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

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
};

uint16_t le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) |
                                 (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t le32(const std::string& s, size_t at) {
    return le16(s, at) | (static_cast<uint32_t>(le16(s, at + 2)) << 16);
}

std::vector<WrittenEntry> centralEntries(const std::string& zip) {
    std::vector<WrittenEntry> out;
    for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4)) {
        WrittenEntry e;
        uint16_t nameLen = le16(zip, at + 28), extraLen = le16(zip, at + 30);
        e.name = zip.substr(at + 46, nameLen);
        e.method = e.actualMethod = le16(zip, at + 10);
        e.compressed = le32(zip, at + 20);
        for (size_t x = at + 46 + nameLen; x + 4 <= at + 46 + nameLen + extraLen;
             x += 4 + le16(zip, x + 2)) {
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
        {"random-large", pseudoRandomBytes(3 * 1024 * 1024, 2)},
        {"text-small", textLike(50000, 3)},
        {"text-large", textLike(3 * 1024 * 1024, 4)},
        {"empty", ""},
    };
    const fs::path zip = box / "w.zip";
    {
        vaultry::FileDescriptor fd(::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        vaultry::ZipWriter w(fd.get(), 9, password);
        for (const auto& [name, data] : files) {
            ASSERT_TRUE(w.beginFile(name, data.size(), 0644, 1700000000)) << w.error();
            for (size_t at = 0; at < data.size(); at += 256 * 1024)
                ASSERT_TRUE(
                    w.write(data.data() + at, std::min<size_t>(256 * 1024, data.size() - at)));
            ASSERT_TRUE(w.finishFile()) << w.error();
        }
        ASSERT_TRUE(w.close()) << w.error();
    }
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
                         [](const auto& info) {
                             return std::string(info.param.empty() ? "Plain" : "Encrypted");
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
// second piece, while later pieces of compressible data are still queued behind it.
TEST(ZipWriter, AWorkerThatCannotDeflateFailsTheEntryWithTheReason) {
    struct Case {
        const char* label;
        std::function<bool()> fault;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"out of memory", []() -> bool { throw std::bad_alloc(); },
         "out of memory while compressing"},
        {"zlib refuses", [] { return false; }, "deflate failed"},
        {"other exception", []() -> bool { throw std::runtime_error("boom"); },
         "compression failed: boom"},
    };
    const std::string data = textLike(8u << 20, 7);
    for (const Case& c : cases) {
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
        for (size_t at = 0; ok && at < data.size(); at += 256 * 1024)
            ok = w.write(data.data() + at, std::min<size_t>(256 * 1024, data.size() - at));
        ok = ok && w.finishFile() && w.close();
        EXPECT_FALSE(ok);
        EXPECT_EQ(w.error(), c.why);
    }
}
