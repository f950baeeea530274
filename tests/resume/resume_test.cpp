// Broken connections during a backup's upload and a restore's download, against every real
// server through the fault relay on 127.0.0.2 (the client takes the data host from its control
// connection, so the data passes the relay too). The storage client reconnects on its own and
// goes on from what the server holds: the result is byte for byte the archive, the bytes sent
// again stay within one read-back and one block per resume, and every attempt has one notice.
// When the attempts run out, or the server refuses for good, the user gets exactly one box.
#include "app/app_state.h"
#include "base/wait.h"
#include "resume/relayed_server.h"
#include "storage/settings_dir.h"
#include "storage/storage_client.h"
#include "support/box_recorder.h"
#include "support/work_dir.h"
#include "tls/tls_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// Not a multiple of any block size, so a resume that is off by a block shows.
constexpr std::uint64_t kArchiveSize = 4 * kMiB + 12345;
// What the client reads back below the server's size to compare before it resumes.
constexpr std::uint64_t kReadBack = 64 * kKiB;
// The largest block an upload writes at once: what a cut may leave in flight.
constexpr std::uint64_t kBlock = 256 * kKiB;
// What TLS adds on a data connection: its handshake, and the framing of its records.
constexpr std::uint64_t kTlsHandshake = 8 * kKiB;
constexpr std::uint64_t kTlsFramingDivisor = 256;
// Short, so that a silent connection is given up on quickly. pure-ftpd needs longer: its
// password hash (argon2, as pure-pw makes it) takes seconds of a busy machine at every login.
constexpr int kTimeoutSeconds = 8;
constexpr int kPureFtpdTimeoutSeconds = 20;
constexpr long long kRowLimitMs = 90000;
constexpr auto kRefusal = 600ms;
const int kBackOffSeconds[] = {2, 4, 8, 16, 30};

enum class Fault {
    UpDataReset,        // the upload's data connection reset halfway
    UpDataClose,        // ... closed cleanly at 95%: the server takes the short file for whole
    UpControlReset,     // the control connection reset while the data flows
    UpControlBlackhole, // the control connection silently dropped while the data flows
    UpFinalLost,        // ... dropped as the data ends: the file is whole, its 226 never comes
    UpDataStall,        // the data connection passes nothing more and stays open
    UpRefusedOnRetry,   // a control reset, then new connections refused for a while
    UpReadOnly,         // the server refuses the file for good: nothing to retry
    DownDataReset,      // the download's data connection reset halfway
    DownShortClose,     // ... closed cleanly 1 MiB before its end
};

const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::UpDataReset:
        return "UpDataReset";
    case Fault::UpDataClose:
        return "UpDataClose";
    case Fault::UpControlReset:
        return "UpControlReset";
    case Fault::UpControlBlackhole:
        return "UpControlBlackhole";
    case Fault::UpFinalLost:
        return "UpFinalLost";
    case Fault::UpDataStall:
        return "UpDataStall";
    case Fault::UpRefusedOnRetry:
        return "UpRefusedOnRetry";
    case Fault::UpReadOnly:
        return "UpReadOnly";
    case Fault::DownDataReset:
        return "DownDataReset";
    case Fault::DownShortClose:
        return "DownShortClose";
    }
    return "?";
}

struct Row {
    FtpServerKind server;
    Fault fault;
    bool tls = false;
    int retries = 5; // serv.ini "retries"
    int breaks = 1;  // how often the fault strikes
};

std::string rowName(const Row& row) {
    std::string name = std::string(ftpServerName(row.server)) + "_" + faultName(row.fault);
    if (row.tls)
        name += "_ftps";
    if (row.retries != 5)
        name += "_retries" + std::to_string(row.retries);
    if (row.breaks != 1)
        name += "_breaks" + std::to_string(row.breaks);
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << rowName(row);
}

bool isUpload(Fault fault) {
    return fault != Fault::DownDataReset && fault != Fault::DownShortClose;
}

bool completes(const Row& row) {
    return row.fault != Fault::UpReadOnly && row.breaks <= row.retries;
}

// proftpd as shipped keeps a partial upload but refuses both ways of going on with it.
bool refusesResume(FtpServerKind server) {
    return server == FtpServerKind::Proftpd;
}

// The fault as the relay takes it. The byte counts pick the transfer (only an upload passes
// bytes up, and no listing passes megabytes down), as over TLS the relay cannot read the
// commands.
std::optional<RelayFault> relayFault(const Row& row) {
    // With two breaks, the second falls inside what the resumed transfer sends.
    const std::uint64_t cut = row.breaks > 1 ? kArchiveSize / 3 : kArchiveSize / 2;
    const auto up = RelayDirection::Up;
    std::optional<RelayFault> fault;
    switch (row.fault) {
    case Fault::UpDataReset:
        fault = RelayFault::onData(RelayAction::Reset, up, cut);
        break;
    case Fault::UpDataClose:
        fault = RelayFault::onData(RelayAction::Close, up, kArchiveSize * 95 / 100);
        break;
    case Fault::UpControlReset:
    case Fault::UpRefusedOnRetry:
        fault = RelayFault::onControlDuringData(RelayAction::Reset, up, cut);
        break;
    case Fault::UpControlBlackhole:
        fault = RelayFault::onControlDuringData(RelayAction::Blackhole, up, cut);
        break;
    case Fault::UpFinalLost:
        // Every data connection ends: this must be the upload's. Over TLS it is the first.
        fault = RelayFault::onControlAtDataEnd(RelayAction::Blackhole, up);
        if (row.tls)
            fault->nthOfKind(1);
        else
            fault->of("STOR");
        break;
    case Fault::UpDataStall:
        fault = RelayFault::onData(RelayAction::Stall, up, cut);
        break;
    case Fault::DownDataReset:
        fault = RelayFault::onData(RelayAction::Reset, RelayDirection::Down, cut);
        break;
    case Fault::DownShortClose:
        fault = RelayFault::onData(RelayAction::Close, RelayDirection::Down, kArchiveSize - kMiB);
        break;
    case Fault::UpReadOnly:
        break;
    }
    if (fault)
        fault->repeated(row.breaks);
    return fault;
}

// vsftpd locks a file while it is uploaded, and a stalled upload keeps the lock until its
// data_connection_timeout (300 s as shipped), which a client's attempts at full scale (a 60 s
// time-out each, 60 s of waits) outlast. The row keeps that order at its own scale.
bool holdsStalledUpload(const Row& row) {
    return row.server == FtpServerKind::Vsftpd && row.fault == Fault::UpDataStall;
}
constexpr const char* kVsftpdStallTimeout = "data_connection_timeout=12\n";

// How many notices the row gives: one per break as a rule; a refused reconnect, or one that
// waits for the server to let go of the file, is an attempt of its own.
std::pair<std::size_t, std::size_t> noticesExpected(const Row& row) {
    const auto retries = static_cast<std::size_t>(row.retries);
    if (row.fault == Fault::UpReadOnly)
        return {0, 0};
    if (!completes(row))
        return {retries, retries};
    if (row.fault == Fault::UpRefusedOnRetry)
        return {2, retries};
    if (holdsStalledUpload(row))
        return {1, retries};
    const auto breaks = static_cast<std::size_t>(row.breaks);
    return {breaks, breaks};
}

// The most an upload may send over all its data connections.
std::uint64_t upLimit(const Row& row, std::size_t resumes, std::size_t dataConnections) {
    std::uint64_t limit =
        refusesResume(row.server) ? 2 * kArchiveSize : kArchiveSize + kReadBack + kBlock * resumes;
    if (row.tls)
        limit += kTlsHandshake * dataConnections + kArchiveSize / kTlsFramingDivisor;
    return limit;
}

class ResumeTable : public testing::TestWithParam<Row> {
protected:
    // Starts the server, its relay and a client aimed at the relay; false when the row cannot
    // run (a skip or a failure is recorded).
    bool start(const Row& row) {
        std::string conf;
        if (row.tls) {
            certs = std::make_unique<TestCerts>();
            if (!certs->ok()) {
                ADD_FAILURE() << "openssl could not make the test certificates";
                return false;
            }
            conf = vsftpdTlsConf(*certs);
        }
        if (holdsStalledUpload(row))
            conf += kVsftpdStallTimeout;
        if (!s.start(row.server, conf))
            return false;
        dir = s.root.file("alice");
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0777);
        std::string ini =
            "[SERVER]\nport=" + std::to_string(s.relay->port()) + "\nhost=" + FaultRelay::kAddress +
            "\npassive=1\nbinary=1\ntimeout=" +
            std::to_string(row.server == FtpServerKind::PureFtpd ? kPureFtpdTimeoutSeconds
                                                                 : kTimeoutSeconds) +
            "\nretries=" + std::to_string(row.retries) + "\n";
        if (row.tls)
            ini += "tls=1\ncafile=" + certs->ca() + "\n";
        writeFile(settings.file("serv.ini"), ini);

        client = std::make_unique<TVaultry>();
        client->FtpUser = s.server->user();
        client->FtpPassword = s.server->password();
        client->LoginUser = "alice";
        // The refusal has to outlast a few of the waits, and the waits have to outlast it.
        client->RetryDelayScale = row.fault == Fault::UpRefusedOnRetry ? 0.05 : 0.001;
        client->OnRetryWait = [this, row](TVaultry&, const std::string& status) {
            notices.push_back(status);
            if (row.fault == Fault::UpRefusedOnRetry && notices.size() == 1)
                s.relay->refuseFor(kRefusal);
        };
        return true;
    }

    // The backup as the backup screen sends it: a failure is its one box.
    bool upload(const std::string& archive) {
        int ended = 0;
        client->OnUploadDone = [&ended](TVaultry&) { ended = 1; };
        client->OnUploadFailed = [&ended](TVaultry&) { ended = -1; };
        const bool started = client->SendBackup(archive, "b.ulb");
        const bool over = started && vaultry::waitUntil([&ended] { return ended != 0; },
                                                        kRowLimitMs) == vaultry::WaitEnd::Done;
        client->OnUploadDone = nullptr;
        client->OnUploadFailed = nullptr;
        if (!started)
            return false;
        if (!over) {
            ADD_FAILURE() << "the upload never ended";
            return false;
        }
        const TUploadOutcome outcome = client->FinishUpload();
        if (outcome.Kind != TUploadOutcome::TKind::Complete && !outcome.Text.empty())
            App().ErrorBox(outcome.Text);
        return outcome.Kind == TUploadOutcome::TKind::Complete;
    }

    // One notice per attempt, in order, each with its back-off and the attempts serv.ini allows.
    void expectNotices(const Row& row) const {
        const auto [least, most] = noticesExpected(row);
        EXPECT_GE(notices.size(), least) << testing::PrintToString(notices);
        EXPECT_LE(notices.size(), most) << testing::PrintToString(notices);
        for (std::size_t i = 0; i < notices.size(); ++i) {
            const int wait =
                kBackOffSeconds[std::min<std::size_t>(i, std::size(kBackOffSeconds) - 1)];
            const std::string said = "Trying again in " + std::to_string(wait) + " s (attempt " +
                                     std::to_string(i + 1) + " of " + std::to_string(row.retries) +
                                     ")";
            EXPECT_NE(notices[i].find(said), std::string::npos)
                << notices[i] << "\nwanted: " << said;
        }
    }

    // The names in the user's remote folder.
    std::vector<std::string> remoteNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    RelayedServer s;
    std::unique_ptr<TestCerts> certs;
    std::string dir; // the user's folder on the server
    WorkDir work;
    SettingsDir settings;
    UiRecorder ui;
    std::unique_ptr<TVaultry> client;
    std::vector<std::string> notices;
};

TEST_P(ResumeTable, EndsWholeWithoutTheUserOrWithOneBox) {
    const Row& row = GetParam();
    if (!start(row)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string archive = randomBytes(kArchiveSize, 31);
    const std::string local = s.local.file(isUpload(row.fault) ? "backup.zip" : "restored.ulb");
    if (isUpload(row.fault))
        writeFile(local, archive);
    else
        writeFile(dir + "/b.ulb", archive);
    if (row.fault == Fault::UpReadOnly)
        ::chmod(dir.c_str(), 0555);
    ASSERT_TRUE(client->OpenSession()) << testing::PrintToString(ui.allTexts());
    if (const auto fault = relayFault(row))
        s.relay->arm(*fault);

    const bool ok = isUpload(row.fault) ? upload(local) : client->Download("b.ulb", local);
    const RelaySnapshot shot = s.relay->snapshot();
    expectNotices(row);
    if (completes(row)) {
        EXPECT_TRUE(ok) << testing::PrintToString(ui.allTexts());
        EXPECT_TRUE(ui.boxes().empty()) << testing::PrintToString(ui.allTexts());
        EXPECT_EQ(shot.fired.size(), static_cast<std::size_t>(row.breaks)) << "the fault struck";
        const std::string result = readFile(isUpload(row.fault) ? dir + "/b.ulb" : local);
        EXPECT_EQ(result.size(), archive.size());
        EXPECT_TRUE(result == archive) << "not byte for byte the archive";
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(ui.boxes().size(), 1U) << testing::PrintToString(ui.allTexts());
        if (isUpload(row.fault)) {
            EXPECT_FALSE(fs::exists(dir + "/b.ulb")) << "a partial upload carries the name";
        } else {
            EXPECT_FALSE(fs::exists(local)) << "a partial download was left";
        }
    }
    if (row.fault == Fault::UpReadOnly) {
        EXPECT_EQ(shot.ofKind(RelayKind::Control).size(), 1U) << "a refusal for good was retried";
    }
    if (!isUpload(row.fault) && completes(row) && !row.tls) {
        const auto data = shot.ofKind(RelayKind::Data);
        EXPECT_TRUE(std::any_of(data.begin(), data.end(), [](const RelayConnection& c) {
            return c.command.rfind("RETR", 0) == 0 && c.rest > 0;
        })) << "the download began again instead of going on";
    }
    if (isUpload(row.fault) && completes(row)) {
        EXPECT_EQ(remoteNames(), std::vector<std::string>{"b.ulb"});
        const std::uint64_t sent = shot.bytes(RelayKind::Data, RelayDirection::Up);
        EXPECT_LE(sent, upLimit(row, notices.size(), shot.ofKind(RelayKind::Data).size()))
            << "sent " << sent << " bytes for an archive of " << kArchiveSize;
    }
}

std::vector<Row> allRows() {
    std::vector<Row> rows;
    for (FtpServerKind server : {FtpServerKind::Vsftpd, FtpServerKind::Proftpd,
                                 FtpServerKind::PureFtpd, FtpServerKind::Pyftpdlib}) {
        for (Fault fault : {Fault::UpDataReset, Fault::UpDataClose, Fault::UpControlReset,
                            Fault::UpControlBlackhole, Fault::UpFinalLost, Fault::UpDataStall,
                            Fault::UpRefusedOnRetry, Fault::DownDataReset, Fault::DownShortClose})
            rows.push_back({server, fault});
    }
    // The same breaks under TLS, where the relay sees only bytes.
    for (Fault fault : {Fault::UpDataReset, Fault::UpControlReset, Fault::UpFinalLost,
                        Fault::DownDataReset, Fault::DownShortClose})
        rows.push_back({FtpServerKind::Vsftpd, fault, true});
    // The attempts run out, or there are none to make.
    rows.push_back({FtpServerKind::Vsftpd, Fault::UpDataReset, false, 1, 2});
    rows.push_back({FtpServerKind::Pyftpdlib, Fault::DownDataReset, false, 1, 2});
    rows.push_back({FtpServerKind::PureFtpd, Fault::UpDataReset, false, 0, 1});
    rows.push_back({FtpServerKind::Vsftpd, Fault::DownDataReset, true, 0, 1});
    // A refusal for good is not retried.
    rows.push_back({FtpServerKind::Vsftpd, Fault::UpReadOnly});
    rows.push_back({FtpServerKind::Proftpd, Fault::UpReadOnly});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ResumeTable, testing::ValuesIn(allRows()),
                         [](const auto& row) { return rowName(row.param); });

} // namespace
