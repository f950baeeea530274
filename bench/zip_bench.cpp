// Packs or unpacks with the archive step's engine and the settings the archive window uses,
// for timing against other zip tools (see zip_bench.sh).
//   zip_bench pack <folder> <archive> [password]
//   zip_bench unpack <archive> <folder> [password]
#include "archive/zip.h"

#include <QCoreApplication>

#include <chrono>
#include <iostream>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::cerr << "usage: zip_bench pack <folder> <archive> [password]\n"
                     "       zip_bench unpack <archive> <folder> [password]\n";
        return 2;
    }
    const std::string mode = argv[1], from = argv[2], to = argv[3];
    const std::string password = argc > 4 ? argv[4] : "";
    bool failed = false;
    auto report = [&](int id, int, int, int, const std::string& text, std::string&, int& rc) {
        if (id == vaultry::ActionStopped)
            failed = true;
        std::cerr << "message " << id << ": " << text << "\n";
        rc = 1;
    };
    const auto started = std::chrono::steady_clock::now();
    if (mode == "pack") {
        TZipCtl zip;
        zip.ItemList = "\"" + from + "/*.*\"";
        zip.ZIPFile = to;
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
        unzip.DecryptFlag = true;
        unzip.DecryptCode = password;
        unzip.RecurseFlag = true;
        unzip.OnUnZipMessageCallback = report;
        unzip.setAction(TUnzipCtl::ActionExtract);
    } else {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << mode << " took " << seconds << " s\n";
    return failed ? 1 : 0;
}
