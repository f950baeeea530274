// The resume benchmark's two halves, run by bench/ftp_bench.sh --resume.
//
//   resume_bench relay SERVER_PORT PASV_LOW PASV_HIGH [up|down CUT_BYTES]
// runs the tests' fault relay on 127.0.0.2 in front of a server on 127.0.0.1, with one reset
// of the first data connection that passes CUT_BYTES in that direction. It prints "ready" once
// it listens, and at SIGTERM or SIGINT "DATA_UP DATA_DOWN FAULTS_FIRED" (bytes over every data
// connection) before it exits.
//
//   resume_bench put|get USER PASSWORD DIR LOCAL NAME
// runs one backup upload (SendBackup + FinishUpload) or one download through the storage
// client, with serv.ini from VAULTRY_SETTINGS_DIR, and prints "SECONDS RETRY_NOTICES". Waits
// between attempts are cut to a thousandth, so the time is the transfer's own.
#include "app/app_state.h"
#include "base/wait.h"
#include "storage/storage_client.h"
#include "support/fault_relay.h"

#include <QApplication>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using testing_support::FaultRelay;
using testing_support::RelayAction;
using testing_support::RelayDirection;
using testing_support::RelayFault;
using testing_support::RelayKind;

int runRelay(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: %s relay SERVER_PORT PASV_LOW PASV_HIGH [up|down BYTES]\n",
                     argv[0]);
        return 2;
    }
    // Blocked before the relay's thread starts, so that only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FaultRelay relay(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (!relay.running()) {
        std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
        return 1;
    }
    if (argc == 7) {
        const auto direction =
            std::string(argv[5]) == "up" ? RelayDirection::Up : RelayDirection::Down;
        relay.arm(
            RelayFault::onData(RelayAction::Reset, direction, std::strtoull(argv[6], nullptr, 10)));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    const testing_support::RelaySnapshot shot = relay.snapshot();
    std::printf("%llu %llu %zu\n",
                static_cast<unsigned long long>(shot.bytes(RelayKind::Data, RelayDirection::Up)),
                static_cast<unsigned long long>(shot.bytes(RelayKind::Data, RelayDirection::Down)),
                shot.fired.size());
    return 0;
}

// A box would wait for a user who is not there: its text goes to stderr instead.
class PrintedBoxes : public TUiSeam {
public:
    TBoxAnswer messageBox(TBoxKind, const QString&, const QString& text) override {
        std::fprintf(stderr, "box: %s\n", text.toUtf8().constData());
        return TBoxAnswer::No;
    }
    void beep() override {}
    QString browseForFolder(QWidget*, const QString&) override { return {}; }
};

int runTransfer(int argc, char** argv) {
    QApplication app(argc, argv);
    App().setUiSeam(std::make_unique<PrintedBoxes>());
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s put|get USER PASSWORD DIR LOCAL NAME\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    TVaultry client;
    client.FtpUser = argv[2];
    client.FtpPassword = argv[3];
    client.LoginUser = argv[4];
    client.RetryDelayScale = 0.001;
    int notices = 0;
    client.OnRetryWait = [&notices](TVaultry&, const std::string&) { ++notices; };
    if (!client.OpenSession()) {
        std::fprintf(stderr, "connect: %s\n", client.ErrorMessage().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (mode == "put") {
        int ended = 0;
        client.OnUploadDone = [&ended](TVaultry&) { ended = 1; };
        client.OnUploadFailed = [&ended](TVaultry&) { ended = -1; };
        ok = client.SendBackup(argv[5], argv[6]) &&
             vaultry::waitUntil([&ended] { return ended != 0; }, 3600000) == vaultry::WaitEnd::Done;
        const TUploadOutcome outcome = client.FinishUpload();
        if (ok && outcome.Kind != TUploadOutcome::TKind::Complete)
            std::fprintf(stderr, "put: %s\n", outcome.Text.c_str());
        ok = ok && outcome.Kind == TUploadOutcome::TKind::Complete;
    } else {
        ok = client.Download(argv[6], argv[5]);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), client.ErrorMessage().c_str());
        return 1;
    }
    std::printf("%.3f %d\n", seconds, notices);
    client.CloseSession();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "relay")
        return runRelay(argc, argv);
    return runTransfer(argc, argv);
}
