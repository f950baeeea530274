// The storage client going on by itself after a break, through the fault relay against a real
// server: a backup's upload reset half-way ends complete, resumed from what the server held,
// and a download that the server closed early but called complete is resumed, not kept short.
#include "resume/relayed_server.h"
#include "storage/storage_client.h"

#include "base/growing_file.h"

#include "support/any_ftp_server.h"
#include "support/box_recorder.h"
#include "support/fault_relay.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/work_dir.h"

#include <QByteArray>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024ULL * 1024;

// A server with the relay in front of it, a user folder "alice", serv.ini pointing at the
// relay, and a client logged in as that user.
class RelayedStorage : public RelayedServer {
public:
    // False when the server cannot run here (skip set) or failed (recorded).
    bool start(FtpServerKind kind, int retries, int timeoutSeconds = 10) {
        if (!RelayedServer::start(kind))
            return false;
        std::filesystem::create_directory(root.file("alice"));
        ::chmod(root.file("alice").c_str(), 0777);
        writeFile(settings.file("serv.ini"),
                  "[SERVER]\nport=" + std::to_string(server->port()) +
                      "\nhost=" + FaultRelay::kAddress +
                      "\npassive=1\nbinary=1\ntimeout=" + std::to_string(timeoutSeconds) +
                      "\nretries=" + std::to_string(retries) + "\n");
        qputenv("VAULTRY_SETTINGS_DIR", QByteArray::fromStdString(settings.path()));
        client = std::make_unique<TVaultry>();
        client->FtpUser = server->user();
        client->FtpPassword = server->password();
        client->LoginUser = "alice";
        client->RetryDelayScale = 0.001;
        client->OnRetryWait = [this](TVaultry&, const std::string& status) {
            notices.push_back(status);
        };
        return client->OpenSession();
    }

    ~RelayedStorage() {
        client.reset();
        qunsetenv("VAULTRY_SETTINGS_DIR");
    }

    std::string remote(const std::string& name) const { return root.file("alice/" + name); }

    UiRecorder ui;
    WorkDir work;
    TempDir settings;
    std::unique_ptr<TVaultry> client;
    std::vector<std::string> notices;
};

bool sentRest(const RelaySnapshot& shot) {
    for (const std::string& command : shot.commands())
        if (command.rfind("REST ", 0) == 0 && command != "REST 0")
            return true;
    return false;
}

} // namespace

// vsftpd keeps an exact prefix of a STOR cut half-way, and accepts REST + STOR: the backup
// completes with one notice, sending little more than the archive once. A reset is answered
// with 426; a clean close is answered with 226 for the short file, which is no complete upload.
TEST(StorageResume, UploadCutHalfWayEndsComplete) {
    for (const RelayAction action : {RelayAction::Reset, RelayAction::Close}) {
        SCOPED_TRACE(relayActionName(action));
        RelayedStorage s;
        if (!s.start(FtpServerKind::Vsftpd, 3)) {
            if (!s.skip.empty())
                GTEST_SKIP() << s.skip;
            FAIL() << "no session";
        }
        const std::string content = randomBytes(4 * kMiB + 777, 5);
        writeFile(s.work.file("b.ulb"), content);
        s.relay->arm(RelayFault::onData(action, RelayDirection::Up, 2 * kMiB).of("STOR"));

        std::optional<TUploadOutcome> outcome;
        s.client->OnUploadDone = [&](TVaultry& c) { outcome = c.FinishUpload(); };
        s.client->OnUploadFailed = [&](TVaultry& c) { outcome = c.FinishUpload(); };
        ASSERT_TRUE(s.client->SendBackup(s.work.file("b.ulb"), "b.ulb"));
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 60s));

        EXPECT_EQ(outcome->Kind, TUploadOutcome::TKind::Complete) << outcome->Text;
        EXPECT_TRUE(readFile(s.remote("b.ulb")) == content) << "the backup differs";
        EXPECT_EQ(s.notices, (std::vector<std::string>{
                                 "Connection lost. Trying again in 2 s (attempt 1 of 3)"}));
        EXPECT_TRUE(s.ui.boxes().empty());
        const RelaySnapshot shot = s.relay->snapshot();
        EXPECT_TRUE(sentRest(shot));
        EXPECT_LE(shot.bytes(RelayKind::Data, RelayDirection::Up),
                  content.size() + 2 * 64UL * 1024);
    }
}

// The whole archive went up but the final reply never came (the control connection went
// silent): after the time-out the client reconnects, finds the file whole and names it, without
// sending it again.
TEST(StorageResume, LostFinalReplyOfAWholeUploadIsNoLostUpload) {
    RelayedStorage s;
    if (!s.start(FtpServerKind::Vsftpd, 2, 2)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        FAIL() << "no session";
    }
    const std::string content = randomBytes(kMiB + 5, 8);
    writeFile(s.work.file("w.ulb"), content);
    s.relay->arm(RelayFault::onControlAtDataEnd(RelayAction::Blackhole, RelayDirection::Up));

    std::optional<TUploadOutcome> outcome;
    s.client->OnUploadDone = [&](TVaultry& c) { outcome = c.FinishUpload(); };
    s.client->OnUploadFailed = [&](TVaultry& c) { outcome = c.FinishUpload(); };
    ASSERT_TRUE(s.client->SendBackup(s.work.file("w.ulb"), "w.ulb"));
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 60s));

    EXPECT_EQ(outcome->Kind, TUploadOutcome::TKind::Complete) << outcome->Text;
    EXPECT_TRUE(readFile(s.remote("w.ulb")) == content);
    EXPECT_EQ(s.notices.size(), 1U);
    EXPECT_TRUE(s.ui.boxes().empty());
    // The archive once, and the 64 KiB read back.
    const RelaySnapshot shot = s.relay->snapshot();
    EXPECT_EQ(shot.bytes(RelayKind::Data, RelayDirection::Up), content.size());
    int readBack = 0;
    for (const RelayConnection& data : shot.ofKind(RelayKind::Data)) {
        if (data.command.rfind("RETR", 0) == 0) {
            ++readBack;
            EXPECT_EQ(data.down, 64U * 1024) << data.command;
        }
    }
    EXPECT_EQ(readBack, 1);
}

// A download that the server closed 1 MiB early and answered with 226 is short, not whole: it
// goes on from the partial file with REST + RETR.
TEST(StorageResume, DownloadClosedEarlyIsResumed) {
    RelayedStorage s;
    if (!s.start(FtpServerKind::Pyftpdlib, 3)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        FAIL() << "no session";
    }
    const std::string content = randomBytes(3 * kMiB + 99, 6);
    writeFile(s.remote("d.ulb"), content);
    s.relay->arm(RelayFault::onData(RelayAction::Close, RelayDirection::Down, content.size() - kMiB)
                     .of("RETR"));

    const std::string local = s.work.file("d.ulb");
    EXPECT_TRUE(s.client->Download("d.ulb", local));
    EXPECT_TRUE(readFile(local) == content) << "the download differs from the backup";
    EXPECT_EQ(s.notices,
              (std::vector<std::string>{"Connection lost. Trying again in 2 s (attempt 1 of 3)"}));
    EXPECT_TRUE(s.ui.boxes().empty());
    EXPECT_TRUE(sentRest(s.relay->snapshot()));
}

// With retrying off, a download cut short is one message naming it short (not a damaged
// archive later), and leaves no partial file.
TEST(StorageResume, DownloadClosedEarlyWithoutRetriesFailsOnce) {
    RelayedStorage s;
    if (!s.start(FtpServerKind::Pyftpdlib, 0)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        FAIL() << "no session";
    }
    const std::string content = randomBytes(2 * kMiB, 7);
    writeFile(s.remote("d.ulb"), content);
    s.relay->arm(RelayFault::onData(RelayAction::Close, RelayDirection::Down, kMiB).of("RETR"));

    // The size as the restore screen has it from the listing.
    const std::string local = s.work.file("d.ulb");
    EXPECT_FALSE(s.client->Download("d.ulb", local, static_cast<std::int64_t>(content.size())));
    s.client->ReportError();
    EXPECT_TRUE(s.notices.empty());
    ASSERT_EQ(s.ui.boxes().size(), 1U);
    EXPECT_NE(s.ui.boxes()[0].text.toStdString().find("ended early"), std::string::npos)
        << s.ui.boxes()[0].text.toStdString();
    EXPECT_FALSE(std::filesystem::exists(local));
}

namespace {

// The packer as the backup's upload sees it: the archive appears, grows a step at a time and
// ends complete or failed.
struct GrowingRow {
    const char* name;
    bool cut;       // the data connection is reset half-way, while the archive still grows
    bool completes; // the packer writes the whole archive (else it fails half-way)
    bool packed;    // ...and it read back sound
};

const GrowingRow kGrowingRows[] = {
    {"Packed", false, true, true},
    {"CutWhilePacking", true, true, true},
    {"PackerFailed", false, false, false},
    {"CheckRefused", false, true, false},
};

class GrowingBackupTest : public testing::TestWithParam<GrowingRow> {};

std::vector<std::string> serverFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// The upload starts as the archive appears and sends it as it settles; its end waits for the
// packer's verdict. Only a sound archive replaces the old backup; a break during packing goes
// on once the archive is whole; a packer that failed leaves nothing on the server, and says
// nothing through the storage client.
TEST_P(GrowingBackupTest, TheBackupTakesItsNameOnlyFromASoundArchive) {
    const GrowingRow& row = GetParam();
    RelayedStorage s;
    if (!s.start(FtpServerKind::Vsftpd, 3)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        FAIL() << "no session";
    }
    const std::string old = "the old backup";
    writeFile(s.remote("b.ulb"), old);
    const std::string content = randomBytes(4 * kMiB + 777, 6);
    if (row.cut)
        s.relay->arm(
            RelayFault::onData(RelayAction::Reset, RelayDirection::Up, 2 * kMiB).of("STOR"));

    std::optional<TUploadOutcome> outcome;
    s.client->OnUploadDone = [&](TVaultry& c) { outcome = c.FinishUpload(); };
    s.client->OnUploadFailed = [&](TVaultry& c) { outcome = c.FinishUpload(); };
    auto growing = std::make_shared<vaultry::GrowingFile>();
    ASSERT_TRUE(s.client->SendGrowingBackup(growing, "b.ulb"));

    const std::string path = s.work.file("b.ulb.packing");
    writeFile(path, "");
    growing->created(path);
    const std::size_t step = 512UL * 1024;
    const std::size_t failAt = 2 * kMiB + step;
    std::size_t written = 0;
    bool writing = true;
    while (writing) {
        const std::size_t next = std::min(content.size(), written + step);
        if (!row.completes && next > failAt) {
            growing->fail();
            break;
        }
        {
            std::ofstream file(path, std::ios::binary | std::ios::app);
            file.write(content.data() + written, static_cast<std::streamsize>(next - written));
        }
        written = next;
        writing = written < content.size();
        if (writing)
            growing->settle(static_cast<std::int64_t>(written));
        else
            growing->complete(static_cast<std::int64_t>(written));
        waitFor([] { return false; }, 20ms);
    }
    // While the packer has not said, nothing is decided, whatever became of the transfer.
    waitFor([&] { return outcome.has_value(); }, 1s);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(readFile(s.remote("b.ulb")) == old);

    s.client->PackingEnded(row.packed);
    if (row.packed) {
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 60s));
        EXPECT_EQ(outcome->Kind, TUploadOutcome::TKind::Complete) << outcome->Text;
        EXPECT_TRUE(readFile(s.remote("b.ulb")) == content) << "the backup differs";
        EXPECT_EQ(s.notices.size(), row.cut ? 1U : 0U);
        if (row.cut) {
            EXPECT_TRUE(sentRest(s.relay->snapshot()));
        }
    } else {
        EXPECT_FALSE(outcome.has_value());
        EXPECT_TRUE(readFile(s.remote("b.ulb")) == old);
        EXPECT_EQ(serverFiles(s.root.file("alice")), (std::vector<std::string>{"b.ulb"}));
        // The session is still there for the next try.
        EXPECT_FALSE(s.client->Busy());
        EXPECT_EQ(s.client->ListBackups().size(), 1U);
    }
    EXPECT_TRUE(s.ui.boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, GrowingBackupTest, testing::ValuesIn(kGrowingRows),
                         [](const testing::TestParamInfo<GrowingRow>& row) {
                             return std::string(row.param.name);
                         });
