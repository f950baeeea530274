// 50 cycles of list, upload, download and delete through the storage client in one process,
// against the FTP server named in serv.ini (VAULTRY_SETTINGS_DIR). Prints the resident set
// size and the open file descriptors after the first and the last cycle, which should stay
// flat: a leak of sockets, files or buffers shows as growth between them.
//   soak_bench FTP_USER FTP_PASSWORD REMOTE_DIR LOCAL_FILE [cycles=50]
#include "app/app_state.h"
#include "base/wait.h"
#include "storage/storage_client.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long openFds() {
    long count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FTP_USER FTP_PASSWORD REMOTE_DIR LOCAL_FILE [cycles]\n",
                     argv[0]);
        return 2;
    }
    const int cycles = argc > 5 ? std::atoi(argv[5]) : 50;
    const std::string local = argv[4];
    const std::string name = std::filesystem::path(local).filename().string();
    TVaultry client;
    client.FtpUser = argv[1];
    client.FtpPassword = argv[2];
    client.LoginUser = argv[3];
    bool uploaded = false, failed = false;
    client.OnUploadDone = [&](TVaultry&) { uploaded = true; };
    client.OnUploadFailed = [&](TVaultry&) { failed = true; };
    if (!client.OpenSession()) {
        std::fprintf(stderr, "connect: %s\n", client.ErrorMessage().c_str());
        return 1;
    }
    std::printf("cycle rss_kib open_fds\n");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        client.HostFileName.clear();
        client.ListBackups();
        uploaded = failed = false;
        if (!client.Upload(local, name) ||
            vaultry::waitUntil([&] { return uploaded || failed; }, 120000) !=
                vaultry::WaitEnd::Done ||
            failed) {
            std::fprintf(stderr, "upload %d: %s\n", cycle, client.ErrorMessage().c_str());
            return 1;
        }
        const std::string back = local + ".back";
        if (!client.Download(name, back)) {
            std::fprintf(stderr, "download %d: %s\n", cycle, client.ErrorMessage().c_str());
            return 1;
        }
        std::filesystem::remove(back);
        if (!client.DeleteBackup(name)) {
            std::fprintf(stderr, "delete %d: %s\n", cycle, client.ErrorMessage().c_str());
            return 1;
        }
        if (cycle == 1 || cycle == cycles)
            std::printf("%d %ld %ld\n", cycle, rssKiB(), openFds());
        std::fflush(stdout);
    }
    client.CloseSession();
    return 0;
}
