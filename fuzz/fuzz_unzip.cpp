// Feeds arbitrary bytes to the restore as a downloaded archive. Whatever they hold, nothing
// may appear outside the destination, and a refused archive leaves no trace in it.
#include "archive/engine_host.h"
#include "archive/zip_engine.h"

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
        return fs::path(made) / "box";
    }();
    return root;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& root = sandbox();
    fs::create_directories(root);
    const fs::path zip = root / "in.zip";
    const fs::path dest = root / "dest";
    {
        std::ofstream out(zip, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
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
