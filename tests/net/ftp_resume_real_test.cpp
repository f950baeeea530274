// Resuming against every real FTP server on 127.0.0.1: SIZE, REST + STOR, APPE and REST + RETR.
#include "net/ftp_client.h"

#include "support/any_ftp_server.h"
#include "support/ftp_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace testing_support;
using vaultry::TFtpClient;

namespace {

namespace fs = std::filesystem;

// A file whose halves are split at an odd place, so nothing lines up with a block by chance.
const std::string& wholeFile() {
    static const std::string bytes = randomBytes(2UL * 1024 * 1024 + 333, 11);
    return bytes;
}
constexpr std::size_t kSplit = 1000003;

class FtpResumeTest : public testing::TestWithParam<FtpServerKind> {
protected:
    void SetUp() override {
        server = std::make_unique<AnyFtpServer>(GetParam(), root.path());
        if (!server->skipReason().empty()) {
            GTEST_SKIP() << server->skipReason();
        }
        ASSERT_TRUE(server->running()) << server->error();
        ftp.HostName = "127.0.0.1";
        ftp.Port = std::to_string(server->port());
        ftp.UserName = server->user();
        ftp.PassWord = server->password();
        ftp.Passive = true;
        ftp.Timeout = 30;
        ftp.OnProgress = [this](TFtpClient&, std::int64_t count, bool&) {
            counts.push_back(count);
        };
        ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
        ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    }

    // A file in the server's folder that the server may write to, whichever user it runs as.
    void putRemote(const std::string& name, const std::string& bytes) {
        writeFile(root.file(name), bytes);
        fs::permissions(root.file(name), fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::group_write |
                                             fs::perms::others_read | fs::perms::others_write);
    }

    // The progress reports went on from the restart position to the end of the file.
    void expectPositions(std::int64_t from) {
        const auto size = static_cast<std::int64_t>(wholeFile().size());
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts.front(), from);
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        EXPECT_EQ(ftp.ByteCount(), size);
        EXPECT_EQ(ftp.BytesMoved(), size - from);
    }

    TempDir root;
    TempDir local;
    std::unique_ptr<AnyFtpServer> server;
    TFtpClient ftp;
    std::vector<std::int64_t> counts;
};

TEST_P(FtpResumeTest, SizeOfAFileAndOfAMissingOne) {
    putRemote("half.ulb", wholeFile().substr(0, kSplit));
    ftp.HostFileName = "half.ulb";
    EXPECT_TRUE(ftp.Size()) << ftp.ErrorMessage();
    EXPECT_EQ(ftp.FileSize(), static_cast<std::int64_t>(kSplit));

    ftp.HostFileName = "missing.ulb";
    EXPECT_FALSE(ftp.Size());
    EXPECT_EQ(ftp.RequestError(), 550) << ftp.ErrorMessage();
    EXPECT_EQ(ftp.FileSize(), -1);
    EXPECT_EQ(ftp.ErrorMessage().rfind("550", 0), 0u) << ftp.ErrorMessage();
}

// The second half of an upload goes onto the partial file the server kept, by REST + STOR and
// by APPE. proftpd as shipped allows neither (AllowStoreRestart off): it says so with 451.
TEST_P(FtpResumeTest, APartialUploadIsCompletedByRestStorAndByAppe) {
    const bool refuses = GetParam() == FtpServerKind::Proftpd;
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "APPE" : "REST + STOR");
        const std::string name = append ? "appe.ulb" : "rest.ulb";
        putRemote(name, wholeFile().substr(0, kSplit));
        ftp.LocalFileName = local.file("whole.ulb");
        writeFile(ftp.LocalFileName, wholeFile());
        ftp.HostFileName = name;
        ftp.RestartAt = kSplit;
        counts.clear();
        const bool ok = append ? ftp.Append() : ftp.Put();
        if (refuses) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(ftp.RestRefused());
            EXPECT_FALSE(ftp.LocalFailure());
            EXPECT_EQ(ftp.ErrorMessage().rfind("451", 0), 0u) << ftp.ErrorMessage();
            EXPECT_TRUE(readFile(root.file(name)) == wholeFile().substr(0, kSplit));
            continue;
        }
        EXPECT_TRUE(ok) << ftp.ErrorMessage();
        EXPECT_FALSE(ftp.RestRefused());
        EXPECT_TRUE(readFile(root.file(name)) == wholeFile());
        expectPositions(kSplit);
        ftp.HostFileName = name;
        EXPECT_TRUE(ftp.Size()) << ftp.ErrorMessage();
        EXPECT_EQ(ftp.FileSize(), static_cast<std::int64_t>(wholeFile().size()));
    }
}

TEST_P(FtpResumeTest, RestRetrContinuesAPartialDownload) {
    putRemote("whole.ulb", wholeFile());
    ftp.HostFileName = "whole.ulb";
    ftp.LocalFileName = local.file("whole.ulb");
    // The tail beyond the restart position is whatever a cut left there: it goes.
    writeFile(ftp.LocalFileName, wholeFile().substr(0, kSplit) + "torn tail");
    ftp.RestartAt = kSplit;
    EXPECT_TRUE(ftp.Get()) << ftp.ErrorMessage();
    EXPECT_TRUE(readFile(ftp.LocalFileName) == wholeFile());
    expectPositions(kSplit);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpResumeTest,
                         testing::Values(FtpServerKind::Vsftpd, FtpServerKind::PureFtpd,
                                         FtpServerKind::Proftpd, FtpServerKind::Pyftpdlib),
                         [](const testing::TestParamInfo<FtpServerKind>& row) {
                             std::string name = ftpServerName(row.param);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
