/*
 * Shared helpers for the archive tests: they write and read files, snapshot a folder tree, find
 * zip records by walking from the end record through the central directory, make seeded test data,
 * build a data folder with kept and excluded files, and drive the zip and unzip controls with the
 * settings the archive window uses. endRecordOffset feeds centralRecordOffsets, and both report
 * problems as gtest failures instead of throwing. packLikeWindow and unpackLikeWindow set every
 * option before starting the action, and their recorder handler fills an EngineLog that tests
 * compare message by message.
 */
#include "archive_sandbox.h"

#include "archive/zip.h"
#include "archive/zip_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdlib.h>

namespace archive_test {

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE returns only from writeFile, so the caller carries on after a failed write,
    // though the test is already marked failed.
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // Errors end the walk through ec instead of throwing, so a missing folder gives an empty map;
    // folders are keyed with a trailing '/' and empty contents.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file())
            files[it->path().lexically_relative(dir).generic_string()] = readFile(it->path());
        else if (it->is_directory())
            files[it->path().lexically_relative(dir).generic_string() + "/"] = "";
    }
    return files;
}

uint16_t le16(const std::string& s, size_t at) {
    // Each byte is cast to unsigned char before shifting so bytes above 0x7F are not
    // sign-extended; s.at throws past the end.
    return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                 (static_cast<unsigned char>(s.at(at + 1)) << 8));
}

uint32_t le32(const std::string& s, size_t at) {
    return le16(s, at) | (static_cast<uint32_t>(le16(s, at + 2)) << 16);
}

namespace {
uint64_t le64(const std::string& s, size_t at) {
    return le32(s, at) | (static_cast<uint64_t>(le32(s, at + 4)) << 32);
}
} // namespace

size_t endRecordOffset(const std::string& zip) {
    namespace end = vaultry::zip_format::end;
    // The scan walks backwards from the last place a whole end record fits, for example 100 -
    // end::Size in a 100-byte archive, and stops once the record would lie more than end::Size +
    // 0xFFFF bytes from the end, the largest 16-bit comment. A candidate counts only if its
    // comment ends exactly at the file's end, which rejects signature bytes inside a comment.
    for (size_t at = zip.size() >= end::Size ? zip.size() - end::Size + 1 : 0;
         at-- > 0 && zip.size() - at <= end::Size + 0xFFFF;) {
        if (le32(zip, at) == end::Signature &&
            at + end::Size + le16(zip, at + end::CommentLength) == zip.size())
            return at;
    }
    // A nonfatal failure; npos lets callers stop without reading further.
    ADD_FAILURE() << "no end of central directory record";
    return std::string::npos;
}

std::vector<size_t> centralRecordOffsets(const std::string& zip) {
    using namespace vaultry::zip_format;
    const size_t endAt = endRecordOffset(zip);
    if (endAt == std::string::npos)
        return {};
    uint64_t count = le16(zip, endAt + end::Entries);
    uint64_t offset = le32(zip, endAt + end::DirectoryOffset);
    // When a Zip64 locator sits right before the end record, the entry count and directory offset
    // are taken from the Zip64 end record it points to, replacing the 16- and 32-bit values.
    if (endAt >= zip64_locator::Size &&
        le32(zip, endAt - zip64_locator::Size) == zip64_locator::Signature) {
        const auto zip64At =
            static_cast<size_t>(le64(zip, endAt - zip64_locator::Size + zip64_locator::EndOffset));
        EXPECT_EQ(le32(zip, zip64At), zip64_end::Signature);
        count = le64(zip, zip64At + zip64_end::Entries);
        offset = le64(zip, zip64At + zip64_end::DirectoryOffset);
    }
    std::vector<size_t> records;
    auto at = static_cast<size_t>(offset);
    for (uint64_t i = 0; i < count; ++i) {
        // A record that does not fit or lacks the signature stops the walk, and the offsets found
        // so far are returned.
        if (at + central::Size > zip.size() || le32(zip, at) != central::Signature) {
            ADD_FAILURE() << "no central directory record " << i << " at " << at;
            return records;
        }
        records.push_back(at);
        // The next record follows the fixed part plus the name, extra and comment lengths.
        at += central::Size + le16(zip, at + central::NameLength) +
              le16(zip, at + central::ExtraLength) + le16(zip, at + central::CommentLength);
    }
    return records;
}

std::string pseudoRandomBytes(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string textLike(size_t size, uint32_t seed) {
    static const char* const words[] = {"invoice", "customer", "2024-03-01", "total", "VAT",
                                        "Smith",   "Jones",    "paid",       "due",   "12.50",
                                        "order",   "item",     "qty",        "\n"};
    std::mt19937 gen(seed);
    std::string s;
    // Whole words plus a space are appended until the size is reached, then resize cuts the last
    // word; a size of 0 gives an empty string.
    while (s.size() < size) {
        s += words[gen() % std::size(words)];
        s += ' ';
    }
    s.resize(size);
    return s;
}

std::map<std::string, std::string> makeDataFolder(const fs::path& dir) {
    // Only these files are returned; excluded names and sub/inner.txt are written but left out, so
    // a restored archive's snapshot should equal this map.
    std::map<std::string, std::string> kept = {
        {"customers.dbf", textLike(2600UL * 1024, 1)}, // several deflate pieces
        {"random.bin", pseudoRandomBytes(1024 * 1024 + 17, 2)},
        {"empty.dat", ""},
        {"Grüße €.txt", "non-ASCII name\n"},
        {"with space.txt", "blank in the name\n"},
        {"noext", "a name without a dot\n"},
        // Only the exact name ".OPS" is excluded, and the patterns are case-sensitive.
        {"a.OPS", "kept\n"},
        {"page.HTM", "kept\n"},
        {"Report.PDF", "kept\n"},
    };
    const std::vector<std::string> excluded = {
        "index.cdx", "INDEX.CDX", "old.ulb",    "OLD.ULB",   "x.zip",   "X.ZIP",
        "b.bak",     "B.BAK",     "c.bac",      "C.BAC",     "d.idx",   "D.IDX",
        "notes.ops", ".OPS",      "report.pdf", "form.xfdf", "page.htm"};
    for (const auto& [name, bytes] : kept)
        writeFile(dir / name, bytes);
    for (const std::string& name : excluded)
        writeFile(dir / name, "left out\n");
    writeFile(dir / "sub" / "inner.txt", "subfolders are not packed\n");
    return kept;
}

namespace {
TZipMessageEvent recorder(EngineLog* log) {
    return [log](int id, int, int, int, const std::string& text, std::string&, int& rc) {
        if (log) {
            log->messages.push_back(id);
            log->texts.push_back(text);
        }
        // Answering here keeps the engine from showing a box.
        rc = 1; // answered here: no box
    };
}
} // namespace

void packLikeWindow(TZipCtl& zip, const fs::path& dataDir, const fs::path& zipFile,
                    const std::string& password, EngineLog* log) {
    zip.ItemList = "\"" + dataDir.string() + "/*.*\"";
    zip.ZIPFile = zipFile.string();
    zip.EncryptFlag = !password.empty();
    zip.EncryptCode = password;
    zip.CompressionFactor = 9;
    zip.RecurseFlag = false;
    zip.NoDirectoryEntriesFlag = true;
    zip.NoDirectoryNamesFlag = true;
    zip.ExcludeFollowingFlag = true;
    zip.ExcludeFollowing = TfrmZip::ExcludeList;
    if (log)
        zip.OnZipMessageCallback = recorder(log);
    // Starts packing, so every option above must already be set.
    zip.setAction(TZipCtl::ActionArchive);
}

void unpackLikeWindow(TUnzipCtl& unzip, const fs::path& zipFile, const fs::path& destination,
                      const std::string& password, EngineLog* log) {
    unzip.ZipFile = zipFile.string();
    unzip.Destination = destination.string();
    unzip.Filespec = "*.*";
    unzip.DecryptCode = password;
    // Decryption is switched on even for an empty password.
    unzip.DecryptFlag = true;
    unzip.RecurseFlag = true;
    if (log)
        unzip.OnUnZipMessageCallback = recorder(log);
    unzip.setAction(TUnzipCtl::ActionExtract);
}

} // namespace archive_test
