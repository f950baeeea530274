// Packs or unpacks with the archive step's engine and the settings the archive window uses,
// for timing against other zip tools (see zip_bench.sh).
//   zip_bench pack <folder> <archive> [password]
//   zip_bench unpack <archive> <folder> [password]
//   zip_bench verify <archive> - [password]     reads and checks every entry, writes nothing
#include "archive/winzip_aes_reader.h"
#include "archive/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

namespace {

// Every entry read to its end, as the restore reads it (our WinZip-AES reader where it takes
// the entry, libarchive otherwise), without writing anything.
bool verifyArchive(const std::string& path, const std::string& password) {
    // The archive_read_free deleter frees the libarchive reader on every return path, including
    // the early false returns below.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip_seekable(a.get());
    if (!password.empty())
        archive_read_add_passphrase(a.get(), password.c_str());
    // 64 KiB is the block size libarchive reads the file in. A file it cannot open as a seekable
    // zip counts as a failed verify.
    if (archive_read_open_filename(a.get(), path.c_str(), 64UL * 1024) != ARCHIVE_OK)
        return false;
    // Opened on the same path and password as libarchive, so that each entry can be read by
    // whichever reader takes it.
    vaultry::WinZipAesArchive own(path, password);
    std::vector<char> buffer(256UL * 1024);
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        // Only regular files carry data to check; directories and other entry types are skipped.
        if (archive_entry_filetype(e) != AE_IFREG)
            continue;
        const char* name = archive_entry_pathname_utf8(e);
        // open gets the entry's name and the size from its header; a null result means the
        // WinZip-AES reader does not take this entry, and libarchive reads it below.
        auto reader =
            own.open(name ? name : "", static_cast<unsigned long long>(archive_entry_size(e)));
        for (;;) {
            const long long n = reader ? reader->read(buffer.data(), buffer.size())
                                       : archive_read_data(a.get(), buffer.data(), buffer.size());
            // A negative count is a read error: the message comes from the reader that produced
            // it.
            if (n < 0) {
                std::cerr << (name ? name : "?") << ": "
                          << (reader ? reader->error().c_str() : archive_error_string(a.get()))
                          << "\n";
                return false;
            }
            // Zero bytes marks the end of the entry; the bytes read are thrown away, as nothing is
            // written.
            if (n == 0)
                break;
        }
    }
    // The header loop also stops on ARCHIVE_WARN, ARCHIVE_RETRY or ARCHIVE_FATAL, and only a clean
    // end of archive counts as success.
    return rc == ARCHIVE_EOF;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::cerr << "usage: zip_bench pack <folder> <archive> [password]\n"
                     "       zip_bench unpack <archive> <folder> [password]\n"
                     "       zip_bench verify <archive> - [password]\n";
        return 2;
    }
    const std::string mode = argv[1], from = argv[2], to = argv[3];
    const std::string password = argc > 4 ? argv[4] : "";
    bool failed = false;
    // Every engine message is printed and answered with rc = 1. Only ActionStopped marks the run
    // as failed, so other messages do not change the exit code.
    auto report = [&](int id, int, int, int, const std::string& text, std::string&, int& rc) {
        if (id == vaultry::ActionStopped)
            failed = true;
        std::cerr << "message " << id << ": " << text << "\n";
        rc = 1;
    };
    const auto started = std::chrono::steady_clock::now();
    if (mode == "pack") {
        TZipCtl zip;
        // One quoted pattern for the files in the folder.
        zip.ItemList = "\"" + from + "/*.*\"";
        zip.ZIPFile = to;
        // An empty password means an unencrypted archive.
        zip.EncryptFlag = !password.empty();
        zip.EncryptCode = password;
        zip.CompressionFactor = 9;
        zip.NoDirectoryEntriesFlag = true;
        zip.NoDirectoryNamesFlag = true;
        zip.ExcludeFollowingFlag = true;
        zip.ExcludeFollowing = TfrmZip::ExcludeList;
        zip.OnZipMessageCallback = report;
        zip.setAction(TZipCtl::ActionArchive);
    } else if (mode == "unpack") {
        TUnzipCtl unzip;
        unzip.ZipFile = from;
        unzip.Destination = to;
        // Decryption is always on; with an empty password the engine gets an empty code.
        unzip.DecryptFlag = true;
        unzip.DecryptCode = password;
        unzip.RecurseFlag = true;
        unzip.OnUnZipMessageCallback = report;
        unzip.setAction(TUnzipCtl::ActionExtract);
    } else if (mode == "verify") {
        // Verify reads only the archive path; the third argument is not used.
        failed = !verifyArchive(from, password);
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    // The time covers only the chosen action, not the argument handling above it.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << mode << " took " << seconds << " s\n";
    return failed ? 1 : 0;
}
