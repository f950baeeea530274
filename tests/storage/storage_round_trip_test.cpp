/*
 * Runs one whole backup session of the storage client against real FTP servers, a Python one and
 * vsftpd, each in passive and in active mode. Each run seeds a user directory with an archive and
 * a limit file and starts the server over it. It then writes client settings, opens a session, and
 * checks listing, limit reading, upload, download, rename through the modal dialog, delete, and an
 * upload under a temporary name followed by a replace. Server-side results are checked by reading
 * the served directory directly, and the UI recorder must have caught no message boxes by the end.
 */
#include "storage/storage_client.h"

#include "settings_dir.h"
#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/work_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using testing_support::PyFtpServer;
using testing_support::readFile;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::UiRecorder;
using testing_support::VsFtpServer;
using testing_support::waitFor;
using testing_support::writeFile;

// One test parameter: label names the instance and is what gets printed, vsftpd picks which server
// process to start, and passive is the transfer mode written into the client settings.
struct Peer {
    const char* label;
    bool vsftpd;
    bool passive;
};

// Lets gtest print a failing parameter by its label rather than as raw bytes.
void PrintTo(const Peer& p, std::ostream* os) {
    *os << p.label;
}

class BackupRoundTrip : public testing::TestWithParam<Peer> {};

// Sorted so that comparisons do not depend on the order in which the server lists files.
std::vector<std::string> names(const std::vector<TUlvoFileInfo>& records) {
    std::vector<std::string> out;
    out.reserve(records.size());
    for (const auto& r : records)
        out.push_back(r.FileName);
    std::sort(out.begin(), out.end());
    return out;
}

// Everything a backup and a restore ask of the server, against each real server and mode.
TEST_P(BackupRoundTrip, ListLimitUploadDownloadRenameDelete) {
    const Peer& peer = GetParam();
    TempDir root;
    const std::string dir = root.file("alice");
    // chmod sets exactly 0777 whatever the umask, so the server process can create, rename and
    // delete files here.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    // 70000 bytes of '1', so the later download has a known, distinctive content to compare.
    writeFile(dir + "/backup1.ulb", std::string(70000, '1'));
    // The limit is written with a CRLF ending, and ReadLimit is still expected to give 5.
    writeFile(dir + "/.limit", "5\r\n");

    std::unique_ptr<ServerProcess> server;
    std::string user = "storeuser", password = "storepass";
    if (peer.vsftpd) {
        auto vs = std::make_unique<VsFtpServer>(root.path());
        // When vsftpd cannot be started on this machine, the test is skipped rather than failed.
        if (!vs->skipReason().empty())
            GTEST_SKIP() << vs->skipReason();
        // vsftpd runs with its own account, so its credentials replace the defaults used for the
        // Python server.
        user = vs->user();
        password = vs->password();
        server = std::move(vs);
    } else {
        server = std::make_unique<PyFtpServer>(root.path(), user, password);
    }
    ASSERT_TRUE(server->running()) << server->error();

    testing_support::WorkDir work;
    SettingsDir settings;
    settings.write(server->port(), 15, peer.passive);
    UiRecorder ui;
    TVaultry client;
    client.FtpUser = user;
    client.FtpPassword = password;
    client.LoginUser = "alice";
    std::vector<std::string> firstList;
    // OnConnected fires while OpenSession runs, so firstList is filled from inside the session and
    // checked only after OpenSession returns.
    client.OnConnected = [&](TVaultry& sender) { firstList = names(sender.ListBackups()); };
    ASSERT_TRUE(client.OpenSession());
    EXPECT_EQ(client.Passive, peer.passive);
    EXPECT_EQ(firstList, (std::vector<std::string>{".limit", "backup1.ulb"}));
    EXPECT_EQ(client.ReadLimit().Limit, 5);

    writeFile(work.file("backup2.ulb"), std::string(100000, '2'));
    bool uploaded = false;
    client.OnUploadDone = [&](TVaultry&) { uploaded = true; };
    ASSERT_TRUE(client.Upload("backup2.ulb"));
    // Upload only starts the transfer; completion arrives through OnUploadDone, so the test polls
    // for up to 20 s.
    ASSERT_TRUE(waitFor([&] { return uploaded; }, std::chrono::seconds(20)));
    EXPECT_EQ(readFile(dir + "/backup2.ulb"), std::string(100000, '2'));
    const auto refreshed = client.ListBackups();
    // This listing holds a single record; the full directory is only expected after HostFileName
    // is cleared below.
    ASSERT_EQ(refreshed.size(), 1u);
    // 100000 bytes / 1024 ≈ 97.7 KB, which the record reports as "98".
    EXPECT_EQ(refreshed[0].SizeKB, "98");

    EXPECT_TRUE(client.Download("backup1.ulb"));
    EXPECT_EQ(readFile(work.file("backup1.ulb")), std::string(70000, '1'));

    const std::vector<std::string> rows = {"backup1.ulb", "backup2.ulb"};
    // The handler must be registered before RenameBackup opens the dialog; it types the new name
    // and presses OK. rows is the current list of names passed to the rename.
    testing_support::onModalNamed(QStringLiteral("frmRename"), [](QWidget* dialog) {
        testing_support::setText(dialog, QStringLiteral("edRenameTo"), QStringLiteral("moved.ulb"));
        testing_support::click(dialog, QStringLiteral("btnOK"));
    });
    EXPECT_TRUE(client.RenameBackup("backup2.ulb", rows));
    EXPECT_TRUE(client.DeleteBackup("backup1.ulb"));

    client.HostFileName.clear();
    EXPECT_EQ(names(client.ListBackups()), (std::vector<std::string>{".limit", "moved.ulb"}));

    // A new backup travels under a name of its own and then takes the old one's place.
    const std::string temp = "vaultry-upload-00000000000000aa.part";
    writeFile(work.file("next.ulb"), std::string(5000, '3'));
    uploaded = false;
    ASSERT_TRUE(client.Upload(work.file("next.ulb"), temp));
    ASSERT_TRUE(waitFor([&] { return uploaded; }, std::chrono::seconds(20)));
    // Uploading under the temporary name leaves the existing moved.ulb untouched until the
    // replace.
    EXPECT_EQ(readFile(dir + "/moved.ulb"), std::string(100000, '2'));
    EXPECT_EQ(client.ReplaceBackup(temp, "moved.ulb", true).Result,
              TVaultry::TReplaceResult::Replaced);
    client.HostFileName.clear();
    // After the replace the temporary name is gone and only moved.ulb remains, now with the new
    // content.
    EXPECT_EQ(names(client.ListBackups()), (std::vector<std::string>{".limit", "moved.ulb"}));
    EXPECT_EQ(readFile(dir + "/moved.ulb"), std::string(5000, '3'));
    // gtest evaluates the streamed message only on failure, so front() is called only when the
    // list is non-empty.
    EXPECT_TRUE(ui.boxes().empty()) << ui.boxes().front().text.toStdString();

    client.CloseSession();
    // Going offline happens asynchronously after CloseSession, hence the wait.
    EXPECT_TRUE(waitFor([&] { return !client.Online; }));
}

// Four rows cover both servers in both modes; each row's label becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Peers, BackupRoundTrip,
    testing::Values(Peer{"pyftpdlib_passive", false, true}, Peer{"pyftpdlib_active", false, false},
                    Peer{"vsftpd_passive", true, true}, Peer{"vsftpd_active", true, false}),
    [](const testing::TestParamInfo<Peer>& row) { return std::string(row.param.label); });

} // namespace
