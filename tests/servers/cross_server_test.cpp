// The storage client's whole flow against every FTP server the program is tested against, as
// each ships and with its option to list dot files, in passive and active mode. Each row checks
// what the user would see: the rows listed, the slot limit shown, whether Send is allowed.

#include "storage/settings_dir.h"
#include "storage/storage_client.h"
#include "support/box_recorder.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/unpacked_ftp_servers.h"
#include "support/work_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The FTP servers under test; startServer builds each one through its own server-process class.
enum class Server { pyftpdlib, vsftpd, proftpd, pureftpd };
// As the package ships it, or with the server's documented option to list dot files.
enum class Listing { shipped, dotFiles };

// One instantiation of the flow: which server, which listing setup, and whether the client uses
// passive mode. The label becomes the test name.
struct Row {
    const char* label;
    Server server;
    Listing listing;
    bool passive;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.label;
}

// pyftpdlib lists dot files as it ships and has no option to hide them: one setup only.
const Row kRows[] = {
    {"pyftpdlib_passive", Server::pyftpdlib, Listing::shipped, true},
    {"pyftpdlib_active", Server::pyftpdlib, Listing::shipped, false},
    {"vsftpd_shipped_passive", Server::vsftpd, Listing::shipped, true},
    {"vsftpd_shipped_active", Server::vsftpd, Listing::shipped, false},
    {"vsftpd_dotfiles_passive", Server::vsftpd, Listing::dotFiles, true},
    {"vsftpd_dotfiles_active", Server::vsftpd, Listing::dotFiles, false},
    {"proftpd_shipped_passive", Server::proftpd, Listing::shipped, true},
    {"proftpd_shipped_active", Server::proftpd, Listing::shipped, false},
    {"proftpd_dotfiles_passive", Server::proftpd, Listing::dotFiles, true},
    {"proftpd_dotfiles_active", Server::proftpd, Listing::dotFiles, false},
    {"pureftpd_shipped_passive", Server::pureftpd, Listing::shipped, true},
    {"pureftpd_shipped_active", Server::pureftpd, Listing::shipped, false},
    {"pureftpd_dotfiles_passive", Server::pureftpd, Listing::dotFiles, true},
    {"pureftpd_dotfiles_active", Server::pureftpd, Listing::dotFiles, false},
};

// What the listing of a directory holding ".limit", backups and the folder "sub" shows besides
// the backups.
std::vector<std::string> listedBesideBackups(const Row& row) {
    // pyftpdlib always lists dot files and shipped setups of the others hide them. With the option
    // on, vsftpd adds only .limit, while proftpd and pure-ftpd also list the . and .. entries.
    if (row.server == Server::pyftpdlib)
        return {".limit", "sub"};
    if (row.listing == Listing::shipped)
        return {"sub"};
    if (row.server == Server::vsftpd)
        return {".limit", "sub"};
    return {".", "..", ".limit", "sub"};
}

// A started server with the login the client must use. A non-empty skip holds the reason reported
// by the server class, and the test skips with it.
struct Started {
    std::unique_ptr<ServerProcess> server;
    std::string user, password, skip;
};

// Builds the server for a row over root. pyftpdlib gets a fixed login and never a skip reason; the
// others report their own login and skip reason.
Started startServer(const Row& row, const std::string& root) {
    const bool dotFiles = row.listing == Listing::dotFiles;
    Started s;
    switch (row.server) {
    case Server::pyftpdlib:
        s.user = "storeuser";
        s.password = "storepass";
        s.server = std::make_unique<PyFtpServer>(root, s.user, s.password);
        break;
    case Server::vsftpd: {
        auto vs = std::make_unique<VsFtpServer>(root, "", VsFtpServer::kUser,
                                                VsFtpServer::kPassword, dotFiles);
        s.skip = vs->skipReason();
        s.user = vs->user();
        s.password = vs->password();
        s.server = std::move(vs);
        break;
    }
    case Server::proftpd: {
        auto pro = std::make_unique<ProFtpServer>(root, dotFiles);
        s.skip = pro->skipReason();
        s.user = ProFtpServer::kUser;
        s.password = ProFtpServer::kPassword;
        s.server = std::move(pro);
        break;
    }
    case Server::pureftpd: {
        auto pure = std::make_unique<PureFtpServer>(root, dotFiles);
        s.skip = pure->skipReason();
        s.user = PureFtpServer::kUser;
        s.password = PureFtpServer::kPassword;
        s.server = std::move(pure);
        break;
    }
    }
    return s;
}

// Takes its argument by value, so the caller's vector keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The captions the screens would show, and the other names listed.
std::vector<std::string> rowsOf(const std::vector<TUlvoFileInfo>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (isShownAsRow(r))
            out.push_back(r.FileName);
    return sorted(out);
}

// The complement of rowsOf: names listed but not shown as rows, such as dot files, folders or the
// . and .. entries. They are sorted so they compare with listedBesideBackups.
std::vector<std::string> othersOf(const std::vector<TUlvoFileInfo>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (!isShownAsRow(r))
            out.push_back(r.FileName);
    return sorted(out);
}

// Counts lines holding something other than spaces. CR and LF each end a line, so the empty piece
// inside a CRLF is not counted, and "a\r\n \r\nb" gives 2.
std::size_t nonBlankLines(const std::string& text) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        // find_first_not_of returns the line end itself, or npos, when the line is only spaces,
        // and neither is below end.
        if (text.find_first_not_of(' ', start) < end)
            ++count;
        start = end + 1;
    }
    return count;
}

// Each test gets a fresh server root, work folder, settings and message-box recorder. The client
// is created only once the server runs.
class CrossServer : public testing::TestWithParam<Row> {
protected:
    // Uploads a local file of that name and content; waits for the upload-done event.
    bool upload(const std::string& name, const std::string& bytes) {
        writeFile(work.file(name), bytes);
        bool done = false;
        client->OnUploadDone = [&](TVaultry&) { done = true; };
        if (!client->Upload(name))
            return false;
        const bool ok = waitFor([&] { return done; }, std::chrono::seconds(30));
        // The handler captures the local flag by reference, so it is removed before returning and
        // cannot fire into a finished frame.
        client->OnUploadDone = nullptr;
        return ok;
    }

    // Reads the limit and the Send permission from the client's slot check; when names the step in
    // failure messages.
    void expectSlots(int limit, bool allowed, const char* when) {
        const TSlotCheck slotCheck = client->CheckSlots();
        EXPECT_EQ(slotCheck.Limit, limit) << when;
        EXPECT_EQ(slotCheck.UploadAllowed, allowed) << when;
    }

    TempDir root;
    WorkDir work;
    SettingsDir settings;
    UiRecorder ui;
    std::unique_ptr<TVaultry> client;
};

TEST_P(CrossServer, BackupFlowAndSlotLimit) {
    const Row& row = GetParam();
    const std::string dir = root.file("alice");
    fs::create_directories(dir + "/sub");
    ::chmod(dir.c_str(), 0777);
    // A backup-named file inside a subfolder: it must appear only as the folder sub, never as a
    // row.
    writeFile(dir + "/sub/inside.ulb", "not a backup of this account");
    writeFile(dir + "/.limit", "5\n");
    // Four backups of 1000, 2000, 3000 and 4000 bytes, each seeded by its number.
    for (unsigned i = 1; i <= 4; ++i)
        writeFile(dir + "/b" + std::to_string(i) + ".ulb", randomBytes(1000UL * i, i));

    Started started = startServer(row, root.path());
    if (!started.skip.empty())
        GTEST_SKIP() << started.skip;
    ASSERT_TRUE(started.server->running()) << started.server->error();

    // Settings give the client the server's port and the row's passive choice, which is checked on
    // the client once the session opens.
    settings.write(started.server->port(), 20, row.passive);
    client = std::make_unique<TVaultry>();
    client->FtpUser = started.user;
    client->FtpPassword = started.password;
    client->LoginUser = "alice";
    std::vector<TUlvoFileInfo> first;
    std::string rawListing;
    // The first listing is taken as the session connects, together with the listing file the
    // client saved in the work folder, so both describe the same moment.
    client->OnConnected = [&](TVaultry& sender) {
        first = sender.ListBackups();
        rawListing = readFile(work.file("ftpdir.txt"));
    };
    ASSERT_TRUE(client->OpenSession());
    EXPECT_EQ(client->Passive, row.passive);

    // The list as the server really sends it: every line makes a record, and only backups
    // become rows.
    EXPECT_EQ(first.size(), nonBlankLines(rawListing)) << rawListing;
    const std::vector<std::string> fourBackups = {"b1.ulb", "b2.ulb", "b3.ulb", "b4.ulb"};
    EXPECT_EQ(rowsOf(first), fourBackups) << rawListing;
    EXPECT_EQ(othersOf(first), listedBesideBackups(row)) << rawListing;
    // Four backups under a limit of 5 leave Send allowed. The later steps show it stays allowed at
    // 5 of 5 and is refused only at 6.
    expectSlots(5, true, "four backups, limit 5");

    const std::string fifth = randomBytes(200000, 5);
    ASSERT_TRUE(upload("b5.ulb", fifth));
    EXPECT_EQ(readFile(dir + "/b5.ulb"), fifth);
    expectSlots(5, true, "five backups, limit 5");

    const std::string replaced = randomBytes(150000, 55);
    // Uploading to an existing name replaces its content, and the count stays at five.
    ASSERT_TRUE(upload("b5.ulb", replaced));
    EXPECT_EQ(readFile(dir + "/b5.ulb"), replaced) << "overwrite";

    const std::vector<std::string> rows = rowsOf(client->ListBackups());
    // The rename asks for the new name in a modal dialog. This hook fills the name in and presses
    // OK when that dialog opens during RenameBackup.
    onModalNamed(QStringLiteral("frmRename"), [](QWidget* dialog) {
        setText(dialog, QStringLiteral("edRenameTo"), QStringLiteral("moved.ulb"));
        click(dialog, QStringLiteral("btnOK"));
    });
    EXPECT_TRUE(client->RenameBackup("b5.ulb", rows));
    EXPECT_TRUE(fs::exists(dir + "/moved.ulb"));
    EXPECT_FALSE(fs::exists(dir + "/b5.ulb"));

    EXPECT_TRUE(client->Download("moved.ulb"));
    EXPECT_EQ(readFile(work.file("moved.ulb")), replaced) << "download byte for byte";

    ASSERT_TRUE(upload("b6.ulb", randomBytes(3000, 6)));
    expectSlots(5, false, "six backups, limit 5");

    EXPECT_TRUE(client->DeleteBackup("b6.ulb"));
    EXPECT_FALSE(fs::exists(dir + "/b6.ulb"));
    client->HostFileName.clear();
    const auto afterDelete = client->ListBackups();
    EXPECT_EQ(rowsOf(afterDelete),
              (std::vector<std::string>{"b1.ulb", "b2.ulb", "b3.ulb", "b4.ulb", "moved.ulb"}));
    expectSlots(5, true, "five backups again");

    // Without a limit file the account keeps 12, whatever an earlier copy said.
    fs::remove(dir + "/.limit");
    writeFile(work.file("limit.txt"), "1\n");
    expectSlots(12, true, "no limit file");
    EXPECT_FALSE(fs::exists(work.file("limit.txt"))) << "a stale limit copy stayed";

    // No message box may appear anywhere in the flow, for any server setup.
    std::vector<std::string> boxes;
    for (const auto& box : ui.boxes())
        boxes.push_back(box.text.toStdString());
    EXPECT_TRUE(boxes.empty()) << testing::PrintToString(boxes);

    client->CloseSession();
    // Online may turn false only later, so the test waits for it instead of reading it right after
    // CloseSession.
    EXPECT_TRUE(waitFor([&] { return !client->Online; }));
}

INSTANTIATE_TEST_SUITE_P(Servers, CrossServer, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.label);
                         });

} // namespace
