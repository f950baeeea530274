// One upload or download through TFtpClient; prints "seconds bytes peak_rss_kib cpu_seconds"
// (user + system time of the whole process).
//   ftp_bench put|get HOST PORT USER PASSWORD LOCAL REMOTE [active]
// With FTPS_CA set in the environment (a CA file), the session runs explicit FTPS; with
// FTP_MAXRATE (bytes per second) the transfer is capped at that rate.
#include "net/ftp_client.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s put|get HOST PORT USER PASSWORD LOCAL REMOTE [active]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    vaultry::TFtpClient ftp;
    ftp.HostName = argv[2];
    ftp.Port = argv[3];
    ftp.UserName = argv[4];
    ftp.PassWord = argv[5];
    ftp.LocalFileName = argv[6];
    ftp.HostFileName = argv[7];
    ftp.Passive = !(argc > 8 && std::string(argv[8]) == "active");
    ftp.Timeout = 60;
    if (const char* ca = std::getenv("FTPS_CA"); ca != nullptr && *ca != '\0') {
        ftp.UseTls = true;
        ftp.TlsCaFile = ca;
    }
    if (const char* cap = std::getenv("FTP_MAXRATE"); cap != nullptr && *cap != '\0') {
        ftp.MaxRate = std::strtoll(cap, nullptr, 10);
    }
    if (!ftp.Connect() || !ftp.TypeSet()) {
        std::fprintf(stderr, "connect: %s\n", ftp.ErrorMessage().c_str());
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    bool ok = mode == "put" ? ftp.Put() : ftp.Get();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), ftp.ErrorMessage().c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%.3f %lld %ld %.3f\n", seconds, static_cast<long long>(ftp.ByteCount()),
                usage.ru_maxrss, cpu);
    ftp.QuitAsync();
    return 0;
}
