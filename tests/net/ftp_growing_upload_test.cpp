// An upload of a file that is still being written, against real servers on 127.0.0.1: only
// settled bytes go out, the upload waits for more without timing out, ends when the file is
// complete, and ends as our own failure when the writer gives up.
#include "net/ftp_client.h"

#include "base/growing_file.h"
#include "support/any_ftp_server.h"
#include "support/ftp_servers.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;
using vaultry::GrowingFile;
using vaultry::TFtpClient;

namespace {

constexpr std::size_t kStep = 300UL * 1024 + 17;

// How the writer behaves while the upload runs.
enum class Writer {
    Steady,        // writes a step at a time and settles it
    RewritesAhead, // writes a placeholder past the settled length and fixes it one step later
    GivesUp,       // settles a few steps, then fails
};

struct Row {
    const char* name;
    Writer writer;
};

class FtpGrowingUploadTest : public testing::TestWithParam<std::tuple<FtpServerKind, Row>> {
protected:
    void SetUp() override {
        server = std::make_unique<AnyFtpServer>(std::get<0>(GetParam()), root.path());
        if (!server->skipReason().empty()) {
            GTEST_SKIP() << server->skipReason();
        }
        ASSERT_TRUE(server->running()) << server->error();
        ftp.HostName = "127.0.0.1";
        ftp.Port = std::to_string(server->port());
        ftp.UserName = server->user();
        ftp.PassWord = server->password();
        ftp.Passive = true;
        // Far shorter than the whole upload takes: waits for the writer are no silence.
        ftp.Timeout = 1;
        ftp.OnProgress = [this](TFtpClient&, std::int64_t count, bool&) {
            counts.push_back(count);
        };
        ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
        ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    }

    TempDir root;
    TempDir local;
    std::unique_ptr<AnyFtpServer> server;
    TFtpClient ftp;
    std::vector<std::int64_t> counts;
};

TEST_P(FtpGrowingUploadTest, SendsOnlySettledBytesAndEndsWithTheWriter) {
    const Writer writer = std::get<1>(GetParam()).writer;
    const std::string whole = randomBytes(12 * kStep + 5, 23);
    const std::string path = local.file("growing.ulb");
    writeFile(path, "");
    auto growing = std::make_shared<GrowingFile>();
    growing->created(path);

    // The writer: a step every 120 ms, so the upload catches up and waits again and again, for
    // longer in all than the request's time-out.
    std::size_t written = 0;
    std::size_t settledSoFar = 0; // what lies below is final on disk
    const std::size_t failAt = 4 * kStep;
    QTimer tick;
    tick.setInterval(120);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        if (writer == Writer::GivesUp && written >= failAt) {
            growing->fail();
            tick.stop();
            return;
        }
        const std::size_t next = std::min(whole.size(), written + kStep);
        // From the settled length on: that fixes what was left unsettled last time.
        file.seekp(static_cast<std::streamoff>(settledSoFar));
        file.write(whole.data() + settledSoFar, static_cast<std::streamsize>(next - settledSoFar));
        std::size_t settled = next;
        if (writer == Writer::RewritesAhead && next < whole.size()) {
            // What lies beyond the settled length is not final yet.
            const std::string placeholder(64, '\0');
            file.seekp(static_cast<std::streamoff>(next - 64));
            file.write(placeholder.data(), 64);
            settled = next - 64;
        }
        file.close();
        written = next;
        settledSoFar = settled;
        if (written == whole.size()) {
            growing->complete(static_cast<std::int64_t>(whole.size()));
            tick.stop();
        } else {
            growing->settle(static_cast<std::int64_t>(settled));
        }
    });
    tick.start();

    ftp.GrowingSource = growing;
    ftp.LocalFileName = path;
    ftp.HostFileName = "growing.ulb";
    const bool ok = ftp.Put();
    tick.stop();
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    const std::string held = readFile(root.file("growing.ulb"));
    if (writer == Writer::GivesUp) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(ftp.LocalFailure());
        EXPECT_EQ(ftp.ErrorMessage().rfind("426 The archive " + path + " was not completed", 0), 0u)
            << ftp.ErrorMessage();
        EXPECT_LE(held.size(), failAt);
        EXPECT_TRUE(held == whole.substr(0, held.size()));
        // The session outlives the failed upload: the file it left can be looked at.
        ftp.HostFileName = "growing.ulb";
        EXPECT_TRUE(ftp.Size()) << ftp.ErrorMessage();
        return;
    }
    ASSERT_TRUE(ok) << ftp.ErrorMessage();
    EXPECT_EQ(held.size(), whole.size());
    EXPECT_TRUE(held == whole);
    EXPECT_EQ(ftp.ByteCount(), static_cast<std::int64_t>(whole.size()));
}

const Row kRows[] = {
    {"Steady", Writer::Steady},
    {"RewritesAhead", Writer::RewritesAhead},
    {"GivesUp", Writer::GivesUp},
};

INSTANTIATE_TEST_SUITE_P(Servers, FtpGrowingUploadTest,
                         testing::Combine(testing::Values(FtpServerKind::Vsftpd,
                                                          FtpServerKind::Pyftpdlib),
                                          testing::ValuesIn(kRows)),
                         [](const testing::TestParamInfo<std::tuple<FtpServerKind, Row>>& row) {
                             std::string name = ftpServerName(std::get<0>(row.param));
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + "_" + std::get<1>(row.param).name;
                         });

} // namespace
