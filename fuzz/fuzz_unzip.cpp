// Feeds arbitrary bytes to the restore as a downloaded archive. Whatever they hold, nothing
// may appear outside the destination, and a refused archive leaves no trace in it.
// Input that starts with "PK" is the archive itself; any other input patches one of two
// archives made here (encrypted and plain), so even an empty corpus reaches deep into the
// reader: first byte picks the archive, then (offset low, offset high, xor) triples, and a
// final odd byte cuts the archive at that fraction.
#include "archive/engine_host.h"
#include "archive/zip_engine.h"
#include "archive/zip_writer.h"

#include "archive_mutation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vaultry::engine_host {
void pumpEvents() {}
long long tickCountMs() {
    return 0;
}
bool terminating() {
    return false;
}
void showMessage(int, const std::string&, const std::string&) {}
} // namespace vaultry::engine_host

namespace fs = std::filesystem;

static const fs::path& sandbox() {
    static const fs::path root = [] {
        char templ[] = "/tmp/fuzz-unzip-XXXXXX";
        const char* made = ::mkdtemp(templ);
        if (!made)
            std::abort();
        static const fs::path top = made;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(top, ec);
        });
        return top / "box";
    }();
    return root;
}

static std::string makeSeed(const std::string& password) {
    const fs::path file = sandbox().parent_path() / "seed.zip";
    {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        vaultry::ZipWriter w(fd, 9, password);
        std::string text, noise;
        for (int i = 0; i < 300; ++i)
            text += "line " + std::to_string(i * 7919 % 1000) + " of the data file\n";
        for (unsigned i = 0; i < 2000; ++i)
            noise += static_cast<char>((i * 2654435761u) >> 13);
        const std::pair<const char*, const std::string*> files[] = {{"a.dbf", &text},
                                                                    {"sub/noise.bin", &noise},
                                                                    {"Gr\xc3\xbc\xc3\x9f"
                                                                     "e.txt",
                                                                     &text}};
        w.beginFile("empty.dat", 0, 0644, 1700000000);
        w.finishFile();
        for (const auto& [name, bytes] : files) {
            w.beginFile(name, bytes->size(), 0644, 1700000000);
            w.write(bytes->data(), bytes->size());
            w.finishFile();
        }
        if (!w.close())
            std::abort();
        ::close(fd);
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(file);
    return bytes;
}

static std::string archiveFrom(const uint8_t* data, size_t size) {
    static const std::string seeds[2] = {makeSeed("fuzz"), makeSeed("")};
    return archiveFromInput(data, size, seeds[size > 0 ? data[0] & 1 : 0], 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& root = sandbox();
    fs::create_directories(root);
    const fs::path zip = root / "in.zip";
    const fs::path dest = root / "dest";
    {
        const std::string bytes = archiveFrom(data, size);
        std::ofstream out(zip, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    TUnzipCtl unzip;
    unzip.ZipFile = zip.string();
    unzip.Destination = dest.string();
    unzip.Filespec = "*.*";
    unzip.DecryptFlag = true;
    unzip.DecryptCode = "fuzz";
    unzip.RecurseFlag = true;
    std::vector<int> messages;
    unzip.OnUnZipMessageCallback = [&](int id, int, int, int, const std::string&, std::string&,
                                       int& rc) {
        messages.push_back(id);
        rc = 1;
    };
    unzip.setAction(TUnzipCtl::ActionExtract);

    const bool refused = !messages.empty() && messages.back() == vaultry::ActionStopped;
    if (refused && fs::exists(dest))
        std::abort(); // a refused archive must leave nothing behind
    for (const auto& entry : fs::directory_iterator(root.parent_path()))
        if (entry.path() != root)
            std::abort(); // written outside the destination
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != zip && entry.path() != dest)
            std::abort();
    fs::remove_all(dest);
    return 0;
}
