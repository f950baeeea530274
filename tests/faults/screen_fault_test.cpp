// The fault matrix as the user meets it through the storage client and the screens: every fault
// ends in one message, within the time-out plus 2 s, and leaves the local and remote files as
// they were. A give-up (closing, Cancel) ends any wait at once, even with a time-out of 0.
#include "app/app_state.h"
#include "app/messagenowait.h"
#include "base/clock.h"
#include "base/wait.h"
#include "screens/to_ulvo.h"
#include "storage/login.h"
#include "storage/storage_client.h"
#include "support/box_recorder.h"
#include "support/fake_ftp_server.h"
#include "support/fake_http_server.h"
#include "support/ftp_servers.h"
#include "support/login_service.h"
#include "support/modal_driver.h"
#include "support/termination.h"
#include "support/work_dir.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int kTimeoutSeconds = 3;
// The longest a fault may take to reach the user.
constexpr long long kBudgetMs = (kTimeoutSeconds + 2) * 1000LL;
// A give-up ends the wait at its next look; the rest is tearing the connection down.
constexpr long long kGiveUpMs = 1500;
constexpr int kGiveUpAfterMs = 500;

const std::string kListing = "-rw-r--r--    1 1000     1000         4096 Jan 02 10:00 old.ulb\r\n";

// Where the scripted server misbehaves and how.
enum class Fault {
    Silent,          // not another word; the connection stays open
    Drop,            // the control connection closes
    Reply,           // the reply given in the row instead of the right one
    DropMidTransfer, // some data, a reset data connection, then "426 ..."
    SilentMidData,   // some data, then silence on both connections
    SilentAfterData, // all data, data connection closed, but no final reply
};

struct FaultSpec {
    std::string at; // command prefix where it happens ("" for the banner)
    Fault fault;
    std::string reply = {}; // for Fault::Reply
    int nth = 1;            // the nth command with that prefix misbehaves
};

void serveUntilQuit(FakeFtpSession& s, const FaultSpec& spec) {
    auto misbehave = [&](const std::string& command) {
        const bool transfer = command.rfind("RETR", 0) == 0 || command.rfind("LIST", 0) == 0;
        switch (spec.fault) {
        case Fault::Silent:
            s.waitClientClose(15000);
            return;
        case Fault::Drop:
            s.closeControl();
            return;
        case Fault::Reply:
            s.reply(spec.reply);
            return;
        case Fault::DropMidTransfer:
            s.acceptData();
            s.reply("150 Opening data connection.");
            s.sendData(transfer ? std::string(1500, '7') : std::string());
            s.resetData();
            s.reply("426 Connection closed; transfer aborted.");
            return;
        case Fault::SilentMidData:
            s.acceptData();
            s.reply("150 Opening data connection.");
            s.sendData(std::string(1500, '7'));
            s.waitClientClose(15000);
            return;
        case Fault::SilentAfterData:
            s.acceptData();
            s.reply("150 Opening data connection.");
            s.sendData(command.rfind("LIST", 0) == 0 ? kListing : "5\n");
            s.closeData();
            s.waitClientClose(15000);
            return;
        }
    };
    if (spec.at.empty()) {
        misbehave("");
        return;
    }
    s.reply("220 Fake server ready.");
    int seen = 0;
    for (;;) {
        const std::string command = s.command();
        if (command.empty())
            return;
        if (command.rfind(spec.at, 0) == 0 && ++seen == spec.nth) {
            misbehave(command);
            if (spec.fault != Fault::Reply)
                return;
            continue;
        }
        if (command.rfind("USER", 0) == 0) {
            s.reply("331 Password required.");
        } else if (command.rfind("PASS", 0) == 0) {
            s.reply("230 Logged in.");
        } else if (command.rfind("CWD", 0) == 0) {
            s.reply("250 Directory changed.");
        } else if (command.rfind("TYPE", 0) == 0) {
            s.reply("200 Type set.");
        } else if (command.rfind("PASV", 0) == 0) {
            s.reply(s.passiveReply());
        } else if (command.rfind("LIST", 0) == 0 || command.rfind("RETR", 0) == 0) {
            s.acceptData();
            s.reply("150 Opening data connection.");
            s.sendData(command.rfind("LIST", 0) == 0 ? kListing : "5\n");
            s.closeData();
            s.reply("226 Transfer complete.");
        } else if (command.rfind("DELE", 0) == 0 || command.rfind("RNTO", 0) == 0) {
            s.reply("250 Done.");
        } else if (command.rfind("RNFR", 0) == 0) {
            s.reply("350 Ready for RNTO.");
        } else if (command.rfind("QUIT", 0) == 0) {
            s.reply("221 Goodbye.");
            return;
        } else {
            s.reply("502 Command not implemented.");
        }
    }
}

class FaultTest : public testing::Test {
protected:
    void SetUp() override {
        undoTermination();
        ::setenv("VAULTRY_SETTINGS_DIR", m_settings.path().c_str(), 1);
        ui.onBox = [this](const RecordedBox&) {
            if (firstBoxAt < 0)
                firstBoxAt = vaultry::tickCountMs();
        };
    }
    void TearDown() override {
        App().HideNotice();
        ::unsetenv("VAULTRY_SETTINGS_DIR");
    }

    void writeServIni(int port, int timeoutSeconds = kTimeoutSeconds) {
        writeFile(m_settings.file("serv.ini"),
                  "[SERVER]\nport=" + std::to_string(port) +
                      "\nhost=127.0.0.1\npassive=1\nbinary=1\ntimeout=" +
                      std::to_string(timeoutSeconds) + "\nretries=0\n");
    }

    std::unique_ptr<TVaultry> makeClient() {
        auto client = std::make_unique<TVaultry>();
        client->FtpUser = "store";
        client->FtpPassword = "secret";
        client->LoginUser = "alice";
        return client;
    }

    std::vector<std::string> errorTexts() const {
        std::vector<std::string> texts;
        for (const RecordedBox& box : ui.boxes())
            texts.push_back(box.text.toStdString());
        return texts;
    }

    static void giveUpSoon() {
        QTimer::singleShot(kGiveUpAfterMs, [] { vaultry::cancelWaits(); });
    }

    UiRecorder ui;
    long long firstBoxAt = -1;
    TempDir m_settings;
    WorkDir m_work;
};

// ---- Every fault of a storage operation: one message, in time ----

enum class Op { Download, List, ReadLimit, Delete };

struct Row {
    const char* name;
    Op op;
    FaultSpec spec;
    // The exact text of the one message; when `exact` is false, the text it begins with (the
    // rest is the FTP client's own wording of the fault).
    std::string message;
    bool exact = true;
};

const std::string kCannot = "Cannot connect to server.";
const std::string kLimitUnread = "The storage limit could not be read, so no backup can be sent "
                                 "for now. Deleting a backup or starting again reads it again.";

const std::vector<Row> kRows = {
    // Connecting (Download on a client that is not connected: one connect, one wait).
    {"BannerSilent", Op::Download, {"", Fault::Silent}, kCannot + "\n", false},
    {"BannerDrop", Op::Download, {"", Fault::Drop}, kCannot + "\n", false},
    {"BannerRefused", Op::Download, {"", Fault::Reply, "421 Too many users."}, kCannot, false},
    {"LoginRefused",
     Op::Download,
     {"PASS", Fault::Reply, "530 Login incorrect."},
     kCannot + "\n530 Login incorrect."},
    {"LoginSilent", Op::Download, {"PASS", Fault::Silent}, kCannot + "\n", false},
    {"LoginDrop", Op::Download, {"USER", Fault::Drop}, kCannot + "\n", false},
    // The transfer of a download.
    {"DownloadPasvRefused",
     Op::Download,
     {"PASV", Fault::Reply, "425 No passive port."},
     "425 No passive port."},
    {"DownloadMissing",
     Op::Download,
     {"RETR", Fault::Reply, "550 No such file."},
     "550 No such file."},
    {"DownloadDropMidTransfer", Op::Download, {"RETR", Fault::DropMidTransfer}, "", false},
    {"DownloadSilentMidTransfer", Op::Download, {"RETR", Fault::SilentMidData}, "426", false},
    {"DownloadNoFinalReply", Op::Download, {"RETR", Fault::SilentAfterData}, "426", false},
    {"DownloadControlDrop", Op::Download, {"RETR", Fault::Drop}, "", false},
    // The listing.
    {"ListRefused",
     Op::List,
     {"LIST", Fault::Reply, "450 Listing unavailable."},
     "450 Listing unavailable."},
    {"ListDropMidTransfer", Op::List, {"LIST", Fault::DropMidTransfer}, "", false},
    {"ListSilent", Op::List, {"LIST", Fault::Silent}, "", false},
    {"ListPasvSilent", Op::List, {"PASV", Fault::Silent}, "", false},
    // The limit read: one plain message of its own, and no limit above the account's.
    {"LimitDropMidTransfer", Op::ReadLimit, {"RETR", Fault::DropMidTransfer}, kLimitUnread},
    {"LimitSilentMidTransfer", Op::ReadLimit, {"RETR", Fault::SilentMidData}, kLimitUnread},
    {"LimitNoFinalReply", Op::ReadLimit, {"RETR", Fault::SilentAfterData}, kLimitUnread},
    {"LimitRefused", Op::ReadLimit, {"RETR", Fault::Reply, "451 Local error."}, kLimitUnread},
    // Delete.
    {"DeleteRefused",
     Op::Delete,
     {"DELE", Fault::Reply, "550 Permission denied."},
     "550 Permission denied."},
    {"DeleteSilent", Op::Delete, {"DELE", Fault::Silent}, "", false},
    {"DeleteDrop", Op::Delete, {"DELE", Fault::Drop}, "", false},
};

class StorageFaultTest : public FaultTest, public testing::WithParamInterface<Row> {};

TEST_P(StorageFaultTest, OneMessageInTime) {
    const Row& row = GetParam();
    FakeFtpServer server([&](FakeFtpSession& s) { serveUntilQuit(s, row.spec); });
    writeServIni(server.port());
    auto client = makeClient();
    // Every operation but a download runs on an open session.
    if (row.op != Op::Download) {
        ASSERT_TRUE(client->OpenSession()) << ::testing::PrintToString(errorTexts());
    }
    // The working folder as it was before the operation.
    writeFile(m_work.file("keep.txt"), "mine");

    const long long start = vaultry::tickCountMs();
    switch (row.op) {
    case Op::Download:
        EXPECT_FALSE(client->Download("old.ulb"));
        client->ReportError();
        // Nothing of a failed download carries the backup's name.
        EXPECT_FALSE(fs::exists(m_work.file("old.ulb")) &&
                     fs::file_size(m_work.file("old.ulb")) == 4096);
        break;
    case Op::List:
        EXPECT_TRUE(client->ListBackups().empty());
        break;
    case Op::ReadLimit: {
        const TSlotCheck check = client->CheckSlots();
        EXPECT_FALSE(check.UploadAllowed) << "a failed limit read opened the slots";
        EXPECT_FALSE(check.LimitKnown);
        EXPECT_FALSE(fs::exists(m_work.file("limit.txt")));
        break;
    }
    case Op::Delete:
        EXPECT_FALSE(client->DeleteBackup("old.ulb"));
        client->ReportError();
        break;
    }
    const long long ended = vaultry::tickCountMs();

    const std::vector<std::string> texts = errorTexts();
    ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
    if (row.exact)
        EXPECT_EQ(texts[0], row.message);
    else
        EXPECT_EQ(texts[0].rfind(row.message, 0), 0u) << texts[0];
    EXPECT_NE(texts[0], row.message + "\n") << "no reason after the first line";
    EXPECT_FALSE(texts[0].empty());
    EXPECT_LE(firstBoxAt - start, kBudgetMs);
    EXPECT_LE(ended - start, kBudgetMs);
    EXPECT_EQ(readFile(m_work.file("keep.txt")), "mine");
    EXPECT_FALSE(client->GaveUp());
}

INSTANTIATE_TEST_SUITE_P(Matrix, StorageFaultTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// A limit read that fails after one has succeeded keeps the limit read before (it is never
// raised to the default), and says so once.
TEST_F(FaultTest, FailedLimitReadKeepsTheLastKnownLimit) {
    FakeFtpServer server([](FakeFtpSession& s) {
        serveUntilQuit(s, {"RETR", Fault::DropMidTransfer, {}, 2});
    });
    writeServIni(server.port());
    auto client = makeClient();
    ASSERT_TRUE(client->OpenSession());
    EXPECT_EQ(client->ReadLimit().Limit, 5);
    EXPECT_TRUE(errorTexts().empty());
    EXPECT_EQ(client->ReadLimit().Limit, 5);
    EXPECT_EQ(errorTexts(), std::vector<std::string>{
                                "The storage limit could not be read; the last known limit of 5 "
                                "backups is kept."});
}

// ---- Giving up ends every wait, even one without a time-out ----

struct GiveUpRow {
    const char* name;
    Op op;
    FaultSpec spec;
};

const std::vector<GiveUpRow> kGiveUpRows = {
    {"ConnectBannerSilent", Op::Download, {"", Fault::Silent}},
    {"ConnectLoginSilent", Op::Download, {"PASS", Fault::Silent}},
    {"ListNeverAnswered", Op::List, {"LIST", Fault::Silent}},
    {"ListDataStalled", Op::List, {"LIST", Fault::SilentMidData}},
    {"DownloadStalled", Op::Download, {"RETR", Fault::SilentMidData}},
    {"LimitStalled", Op::ReadLimit, {"RETR", Fault::SilentMidData}},
    {"DeleteNeverAnswered", Op::Delete, {"DELE", Fault::Silent}},
};

class GiveUpTest : public FaultTest, public testing::WithParamInterface<GiveUpRow> {};

TEST_P(GiveUpTest, EndsAtOnceWithoutAMessage) {
    const GiveUpRow& row = GetParam();
    FakeFtpServer server([&](FakeFtpSession& s) { serveUntilQuit(s, row.spec); });
    writeServIni(server.port(), 0); // 0: the settings ask to wait for ever
    auto client = makeClient();
    if (row.op != Op::Download) {
        ASSERT_TRUE(client->OpenSession());
    }
    giveUpSoon();
    const long long start = vaultry::tickCountMs();
    switch (row.op) {
    case Op::Download:
        EXPECT_FALSE(client->Download("old.ulb"));
        client->ReportError();
        break;
    case Op::List:
        EXPECT_TRUE(client->ListBackups().empty());
        break;
    case Op::ReadLimit:
        EXPECT_FALSE(client->CheckSlots().UploadAllowed);
        break;
    case Op::Delete:
        EXPECT_FALSE(client->DeleteBackup("old.ulb"));
        client->ReportError();
        break;
    }
    EXPECT_LE(vaultry::tickCountMs() - start, kGiveUpAfterMs + kGiveUpMs);
    EXPECT_TRUE(client->GaveUp());
    EXPECT_TRUE(errorTexts().empty()) << ::testing::PrintToString(errorTexts());
    TfrmMessageNoWait* notice = App().NoticeWindow();
    EXPECT_TRUE(notice == nullptr || !notice->isVisible()) << "the connecting notice stayed up";
}

INSTANTIATE_TEST_SUITE_P(Matrix, GiveUpTest, testing::ValuesIn(kGiveUpRows),
                         [](const testing::TestParamInfo<GiveUpRow>& row) {
                             return std::string(row.param.name);
                         });

// ---- The login host ----

struct LoginRow {
    const char* name;
    std::optional<FakeReply> reply; // none: nothing listens (refused)
    bool cancel;                    // Cancel pressed while the request waits
    long long limitMs;              // until "Login failed." or the end
};

// The login's own time-out (its HTTP client's default) plus 2 s.
constexpr long long kLoginBudgetMs = 32000;

const std::vector<LoginRow> kLoginRows = {
    {"Refused", std::nullopt, false, 2000},
    {"DropMidHeader", FakeReply{{"HTTP/1.0 200 OK\r\nContent-"}, true}, false, 2000},
    {"ClosedWithoutAWord", FakeReply{{}, true}, false, 2000},
    {"Silent", FakeReply{{}, false}, false, kLoginBudgetMs},
    {"SilentCancelled", FakeReply{{}, false}, true, kGiveUpAfterMs + kGiveUpMs},
    {"MidHeaderThenSilentCancelled", FakeReply{{"HTTP/1.0 200 OK\r\n"}, false}, true,
     kGiveUpAfterMs + kGiveUpMs},
};

class LoginFaultTest : public FaultTest, public testing::WithParamInterface<LoginRow> {};

TEST_P(LoginFaultTest, LoginFailedOnceOrCancelledAtOnce) {
    const LoginRow& row = GetParam();
    std::unique_ptr<FakeHttpServer> http;
    std::string host = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    if (row.reply) {
        http = std::make_unique<FakeHttpServer>(std::vector<FakeReply>{*row.reply});
        host = "127.0.0.1:" + std::to_string(http->port());
    }
    ::setenv("VAULTRY_LOGIN_HOST", host.c_str(), 1);
    writeServIni(freeLoopbackPort());
    auto client = makeClient();

    long long pressed = -1;
    onModalNamed(QStringLiteral("frmLogin"), [&](QWidget* login) {
        setText(login, QStringLiteral("edUsername"), QStringLiteral("alice"));
        setText(login, QStringLiteral("edPassword"), QStringLiteral("pw"));
        if (row.cancel)
            QTimer::singleShot(kGiveUpAfterMs, login,
                               [login] { click(login, QStringLiteral("btnCancel")); });
        pressed = vaultry::tickCountMs();
        click(login, QStringLiteral("btnOK"));
    });
    if (!row.cancel) {
        // The gate asks again after the failure: the second dialog is cancelled.
        ui.onBox = [this](const RecordedBox&) {
            if (firstBoxAt >= 0)
                return;
            firstBoxAt = vaultry::tickCountMs();
            onModalNamed(QStringLiteral("frmLogin"),
                         [](QWidget* login) { click(login, QStringLiteral("btnCancel")); });
        };
    }
    EXPECT_FALSE(client->Login());
    const long long ended = vaultry::tickCountMs();
    ::unsetenv("VAULTRY_LOGIN_HOST");
    ASSERT_GE(pressed, 0);
    if (row.cancel) {
        EXPECT_TRUE(errorTexts().empty()) << ::testing::PrintToString(errorTexts());
        EXPECT_LE(ended - pressed, row.limitMs);
    } else {
        EXPECT_EQ(errorTexts(), std::vector<std::string>{"Login failed."});
        EXPECT_LE(firstBoxAt - pressed, row.limitMs);
    }
    TfrmMessageNoWait* notice = App().NoticeWindow();
    EXPECT_TRUE(notice == nullptr || !notice->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Matrix, LoginFaultTest, testing::ValuesIn(kLoginRows),
                         [](const testing::TestParamInfo<LoginRow>& row) {
                             return std::string(row.param.name);
                         });

// ---- The backup screen against a real server ----

// pyftpdlib moving data at a slow rate (tests/screens/test_ftpd.py), so that it can be killed
// in the middle of an upload.
class SlowFtpServer : public ServerProcess {
public:
    SlowFtpServer(const std::string& root, int rate) {
        const std::string script = VAULTRY_SOURCE_DIR "/tests/screens/test_ftpd.py";
        const std::string port = std::to_string(freeLoopbackPort());
        const std::string rateText = std::to_string(rate);
        const char* argv[] = {"/usr/bin/python3", script.c_str(),   port.c_str(),
                              root.c_str(),       "storeAlice",     "Store_Pass1",
                              "--rate",           rateText.c_str(), nullptr};
        start(argv, std::stoi(port), m_log.file("ftpd.log"));
    }

private:
    TempDir m_log;
};

class BackupScreenFaultTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        fs::create_directories(m_root.file("alice"));
        m_login = std::make_unique<LoginService>(
            std::vector<LoginAccount>{{"alice", "pw-alice", "storeAlice", "Store_Pass1", 5}});
        ASSERT_TRUE(m_login->running()) << m_login->error();
        m_login->exportLoginHost();
        App().Mode = "BACKUP";
        App().DataDir = m_data.path();
        App().Password.clear();
    }

    std::string remote(const std::string& name) const { return m_root.file("alice/" + name); }

    std::unique_ptr<TfrmToUlvo> openScreen(int rows) {
        onModalNamed(QStringLiteral("frmLogin"), [](QWidget* login) {
            setText(login, QStringLiteral("edUsername"), QStringLiteral("alice"));
            setText(login, QStringLiteral("edPassword"), QStringLiteral("pw-alice"));
            click(login, QStringLiteral("btnOK"));
        });
        auto screen = std::make_unique<TfrmToUlvo>();
        screen->show();
        EXPECT_TRUE(waitFor([&] { return screen->DirList->topLevelItemCount() == rows; },
                            std::chrono::seconds(30)));
        EXPECT_TRUE(waitFor([&] { return screen->lblMaxSlots->text() != QStringLiteral("0"); },
                            std::chrono::seconds(30)));
        return screen;
    }

    TempDir m_root;
    TempDir m_data;
    std::unique_ptr<LoginService> m_login;
};

// The server process dies in the middle of the upload: one message that says the backup was
// not made and where the archive is; the progress display starts again from nothing; the old
// backup on the server is untouched and the archive stays on disk.
TEST_F(BackupScreenFaultTest, ServerKilledMidUploadKeepsTheArchiveAndSaysWhere) {
    SlowFtpServer server(m_root.path(), 50000);
    ASSERT_TRUE(server.running()) << server.error();
    writeServIni(server.port());
    writeFile(remote("older.ulb"), "old backup");
    writeFile(m_data.file("big.dat"), randomBytes(1500000, 7));
    App().BackupName = "friday";

    auto screen = openScreen(1);
    const QString ownTitle = screen->windowTitle();
    onModalNamed(QStringLiteral("frmZip"),
                 [](QWidget* zip) { click(zip, QStringLiteral("btnGo")); });
    screen->btnUpload->click();
    // The socket takes the first blocks at once; the server reads them slowly.
    ASSERT_TRUE(waitFor([&] { return screen->ProgressPercent->text() != QStringLiteral("0%"); },
                        std::chrono::seconds(30)))
        << "the upload never moved";
    ASSERT_TRUE(ui.boxes().empty()) << ::testing::PrintToString(errorTexts());
    ui.clear();
    firstBoxAt = -1;
    const long long killed = vaultry::tickCountMs();
    server.stop();
    ASSERT_TRUE(waitFor([&] { return !ui.boxes().empty(); }, std::chrono::seconds(10)));
    drainEvents();

    const std::vector<std::string> texts = errorTexts();
    ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
    const std::string head = "The backup friday.ulb was not completed: ";
    EXPECT_EQ(texts[0].rfind(head, 0), 0u) << texts[0];
    const std::string tail = "\nThe local archive is kept as ";
    const std::size_t at = texts[0].find(tail);
    ASSERT_NE(at, std::string::npos) << texts[0];
    ASSERT_EQ(texts[0].back(), '.');
    const std::string archive =
        texts[0].substr(at + tail.size(), texts[0].size() - at - tail.size() - 1);
    EXPECT_TRUE(fs::path(archive).is_absolute()) << archive;
    EXPECT_LE(firstBoxAt - killed, kBudgetMs);

    // The progress display starts again from nothing.
    EXPECT_EQ(screen->ProgressPercent->text(), QStringLiteral("0%"));
    EXPECT_EQ(screen->ProgressBar->width(), 0);
    EXPECT_EQ(screen->windowTitle(), ownTitle);
    EXPECT_TRUE(screen->lbleta->isHidden());
    EXPECT_FALSE(screen->UpEstimate->isActive());

    // What is left: the old backup, no new one, the archive even after the screen has gone.
    EXPECT_EQ(readFile(remote("older.ulb")), "old backup");
    EXPECT_FALSE(fs::exists(remote("friday.ulb")));
    screen.reset();
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_GT(fs::file_size(archive), 0u);
    fs::remove_all(fs::path(archive).parent_path());
}

// With the limit reached, deleting a backup frees a slot: Send opens without a restart.
TEST_F(BackupScreenFaultTest, DeleteAfterTheSlotWarningOpensSend) {
    PyFtpServer server(m_root.path(), "storeAlice", "Store_Pass1");
    ASSERT_TRUE(server.running()) << server.error();
    writeServIni(server.port());
    writeFile(remote(".limit"), "2\n");
    for (const char* name : {"a.ulb", "b.ulb", "c.ulb"})
        writeFile(remote(name), "x");

    auto screen = openScreen(3);
    EXPECT_FALSE(screen->btnUpload->isEnabled());
    ASSERT_EQ(ui.texts(TBoxKind::Warning).size(), 1u);
    ui.clear();

    screen->DirList->topLevelItem(0)->setSelected(true);
    ui.queueAnswer(true);
    screen->btnDelete->click();
    EXPECT_TRUE(waitFor([&] { return screen->btnUpload->isEnabled(); }, std::chrono::seconds(10)))
        << "Send stayed disabled after the delete";
    EXPECT_EQ(screen->DirList->topLevelItemCount(), 2);
    EXPECT_EQ(screen->lblMaxSlots->text(), QStringLiteral("2"));
    // Only the question: no second slot warning.
    EXPECT_EQ(ui.boxes().size(), 1u);
}

// Closing the backup screen while it waits for a server that never answers the listing ends
// the wait at once, whatever the time-out, without a message.
TEST_F(BackupScreenFaultTest, ClosingWhileTheListingHangsEndsAtOnce) {
    FakeFtpServer server([](FakeFtpSession& s) { serveUntilQuit(s, {"LIST", Fault::Silent}); });
    writeServIni(server.port(), 0);
    onModalNamed(QStringLiteral("frmLogin"), [](QWidget* login) {
        setText(login, QStringLiteral("edUsername"), QStringLiteral("alice"));
        setText(login, QStringLiteral("edPassword"), QStringLiteral("pw-alice"));
        click(login, QStringLiteral("btnOK"));
    });
    TfrmToUlvo screen;
    // The listing waits inside the screen's start, below this test's own loop: the close comes
    // from a timer, as a click would.
    long long closedAt = -1;
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (closedAt >= 0)
            return;
        for (const std::string& c : server.commands()) {
            if (c.rfind("LIST", 0) == 0) {
                closedAt = vaultry::tickCountMs();
                screen.reject(); // the close box, Escape
                return;
            }
        }
    });
    poll.start();
    screen.show();
    ASSERT_TRUE(
        waitFor([&] { return closedAt >= 0 && !screen.isVisible(); }, std::chrono::seconds(40)));
    // The nested waits have returned: the start is over and nothing else is asked.
    const long long unwound = vaultry::tickCountMs();
    drainEvents();
    EXPECT_LE(unwound - closedAt, kGiveUpMs);
    EXPECT_TRUE(errorTexts().empty()) << ::testing::PrintToString(errorTexts());
    TfrmMessageNoWait* notice = App().NoticeWindow();
    EXPECT_TRUE(notice == nullptr || !notice->isVisible()) << "the connecting notice stayed up";
}

} // namespace
