/*
 * Tests the storage client against a real local FTP server process and a scripted fake one. It
 * covers the settings read, connecting under the notice window, reconnecting after the server
 * drops the session, the login gate, reading the limit file, and renaming, deleting, downloading
 * and uploading backups. The StorageClient fixture starts a server over a temporary root whose
 * alice folder holds one backup and a .limit file, and SettingsDir points serv.ini at it. Message
 * boxes go to a UI recorder, and modal dialogs are answered by timers that fire while the client's
 * own waits turn the event loop.
 */
#include "storage/storage_client.h"

#include "app/app_state.h"
#include "app/messagenowait.h"
#include "settings_dir.h"
#include "support/box_recorder.h"
#include "support/fake_ftp_server.h"
#include "support/ftp_servers.h"
#include "support/login_service.h"
#include "support/modal_driver.h"
#include "support/work_dir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using testing_support::FakeFtpServer;
using testing_support::FakeFtpSession;
using testing_support::freeLoopbackPort;
using testing_support::LoginService;
using testing_support::PyFtpServer;
using testing_support::readFile;
using testing_support::RecordedBox;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::UiRecorder;
using testing_support::waitFor;
using testing_support::writeFile;

const std::string connecting = "Connecting to server...";

// Returns empty when there is no notice window or it is hidden, so an empty result means no notice
// is up.
std::string noticeText() {
    TfrmMessageNoWait* notice = App().NoticeWindow();
    return notice && notice->isVisible() ? notice->lblMessage->text().toStdString() : "";
}

// Every text the notice window showed while the event loop turned.
class NoticeWatch {
public:
    NoticeWatch() {
        // A zero-interval timer fires on every turn of any running event loop, including the
        // client's own waits, so the watch can sample the notice while a blocking call is still
        // inside.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const std::string text = noticeText();
            // Only changes are kept, so a text that stays up for many turns is recorded once.
            if (!text.empty() && (m_seen.empty() || m_seen.back() != text))
                m_seen.push_back(text);
        });
        m_timer.start(0);
    }
    const std::vector<std::string>& seen() const { return m_seen; }
    // Counts the characters after the connecting prefix, which are the dots added while waiting:
    // the prefix followed by "..." gives 3.
    std::size_t mostDots() const {
        std::size_t dots = 0;
        for (const std::string& text : m_seen) {
            // rfind from position 0 tests whether the text starts with the prefix.
            if (text.rfind(connecting, 0) == 0)
                dots = std::max(dots, text.size() - connecting.size());
        }
        return dots;
    }

private:
    QTimer m_timer;
    std::vector<std::string> m_seen;
};

// pyftpdlib on a port chosen by the test, so that a second one can take over after the first
// went away.
class FixedPortFtpServer : public ServerProcess {
public:
    FixedPortFtpServer(const std::string& root, int port) {
        const std::string script =
            std::string(VAULTRY_SOURCE_DIR) + "/tests/support/pyftpd_server.py";
        const std::string portText = std::to_string(port);
        // The helper script takes port, root folder, user and password; the list ends with null,
        // as exec-style calls require.
        const char* argv[] = {"/usr/bin/python3", script.c_str(), portText.c_str(), root.c_str(),
                              "storeuser",        "storepass",    nullptr};
        start(argv, port, m_log.file("server.log"));
    }

private:
    TempDir m_log;
};

class StorageClient : public testing::Test {
protected:
    // The 3000-byte backup and the limit of 20 are what later tests expect; settings.write points
    // serv.ini at this server's port with retrying off.
    void SetUp() override {
        ASSERT_TRUE(server.running()) << server.error();
        fs::create_directory(root.file("alice"));
        writeFile(root.file("alice/backup1.ulb"), std::string(3000, 'b'));
        writeFile(root.file("alice/.limit"), "20\n");
        settings.write(server.port());
    }

    std::unique_ptr<TVaultry> makeClient(const std::string& loginUser = "alice") {
        auto client = std::make_unique<TVaultry>();
        client->FtpUser = "storeuser";
        client->FtpPassword = "storepass";
        client->LoginUser = loginUser;
        // Counted in the fixture so that tests can check the event fires once, on the first
        // connection only.
        client->OnConnected = [this](TVaultry&) { ++connectedEvents; };
        return client;
    }

    std::unique_ptr<TVaultry> connectedClient() {
        auto client = makeClient();
        EXPECT_TRUE(client->OpenSession());
        return client;
    }

    std::vector<QString> errors() const { return ui.texts(TBoxKind::Error); }

    // Members are built in order: the work and root folders first, then the server that serves
    // root, and serv.ini is written only in SetUp once the server's port is known.
    testing_support::WorkDir work;
    TempDir root;
    PyFtpServer server{root.path(), "storeuser", "storepass"};
    SettingsDir settings;
    UiRecorder ui;
    int connectedEvents = 0;
};

std::vector<std::string> sortedNames(const std::vector<TUlvoFileInfo>& records) {
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const auto& r : records)
        names.push_back(r.FileName);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StorageClient, SettingsComeFromServIni) {
    settings.write(2121, 0x1E);
    // Constructing the client reads serv.ini but connects to nothing, so Online is false and
    // ConnectCount is 0.
    TVaultry client;
    EXPECT_EQ(client.PortText, "2121");
    EXPECT_EQ(client.HostText, "127.0.0.1");
    EXPECT_TRUE(client.PassiveFlag);
    EXPECT_EQ(client.TimeoutSeconds, 30);
    EXPECT_FALSE(client.Online);
    EXPECT_EQ(client.ConnectCount, 0);
}

// serv.ini counts the cap in KiB/s, the FTP client in bytes per second; a capped session still
// lists its backups.
TEST_F(StorageClient, MaxRateComesFromServIniInKiB) {
    writeFile(settings.file("serv.ini"), "[SERVER]\nport=" + std::to_string(server.port()) +
                                             "\nhost=127.0.0.1\ntimeout=15\nmaxrate=64\n");
    auto client = connectedClient();
    EXPECT_EQ(client->MaxRateKiB, 64);
    // 64 KiB/s becomes 64 * 1024 = 65536 bytes per second.
    EXPECT_EQ(client->MaxRate, 64 * 1024);
    EXPECT_EQ(sortedNames(client->ListBackups()),
              (std::vector<std::string>{".limit", "backup1.ulb"}));
}

TEST_F(StorageClient, FirstConnectionEntersTheUserDirectoryAndFiresOnConnectedOnce) {
    auto client = makeClient();
    std::string noticeInside;
    std::vector<std::string> listedInside;
    // Replaces the fixture's handler, so it must do its own counting.
    client->OnConnected = [&](TVaultry& sender) {
        ++connectedEvents;
        noticeInside = noticeText();
        // The screens list right here, inside the connect wait.
        listedInside = sortedNames(sender.ListBackups());
    };

    ASSERT_TRUE(client->OpenSession());
    EXPECT_EQ(connectedEvents, 1);
    EXPECT_EQ(noticeInside.rfind(connecting, 0), 0u) << noticeInside;
    EXPECT_EQ(listedInside, (std::vector<std::string>{".limit", "backup1.ulb"}));
    // A completed connect leaves ftpdir.txt in the working folder.
    EXPECT_TRUE(fs::exists(work.file("ftpdir.txt")));
    EXPECT_EQ(client->HostDirName, "alice");
    EXPECT_EQ(client->ConnectCount, 1);
    EXPECT_EQ(noticeText(), "");
    EXPECT_TRUE(ui.boxes().empty());

    // Already online: no second wait.
    EXPECT_TRUE(client->EnsureConnected());
    EXPECT_EQ(client->ConnectCount, 1);
    EXPECT_EQ(connectedEvents, 1);
}

TEST_F(StorageClient, MissingRemoteDirectoryStillConnects) {
    auto client = makeClient("nobody");
    ASSERT_TRUE(client->OpenSession());
    // A missing user folder gives exactly one 550 error box, yet the session stays online and
    // OnConnected still fires.
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_TRUE(errors()[0].startsWith(QStringLiteral("550"))) << errors()[0].toStdString();
    EXPECT_TRUE(client->Online);
    EXPECT_EQ(connectedEvents, 1);
}

TEST_F(StorageClient, UnreachableServerShowsTheErrorWhileTheNoticeIsUp) {
    // No one listens on this port, so the connect is refused at once.
    settings.write(freeLoopbackPort());
    auto client = makeClient();
    std::string noticeDuringBox;
    // Records the notice at the moment the box appears, showing that the error comes before the
    // notice is taken down.
    ui.onBox = [&](const RecordedBox&) { noticeDuringBox = noticeText(); };

    EXPECT_FALSE(client->OpenSession());
    EXPECT_EQ(errors(), std::vector<QString>{
                            QStringLiteral("500 Connection refused (Winsock error #10061)")});
    EXPECT_EQ(noticeDuringBox.rfind(connecting, 0), 0u) << noticeDuringBox;
    EXPECT_EQ(noticeText(), "");
    EXPECT_FALSE(client->Online);
    EXPECT_EQ(client->ConnectCount, 1);
    EXPECT_EQ(connectedEvents, 0);
}

TEST_F(StorageClient, ServerThatNeverGreetsEndsTheWaitAtTheTimeLimitWithADotASecond) {
    // The fake session never sends a greeting and only waits for the client to close, so the
    // 2-second timeout is what ends the wait.
    FakeFtpServer silent([](FakeFtpSession& session) { session.waitClientClose(10000); });
    settings.write(silent.port(), 2);
    auto client = makeClient();
    NoticeWatch notices;
    QElapsedTimer clock;
    clock.start();

    EXPECT_FALSE(client->OpenSession());
    // Loose bounds around the 2-second limit; at one dot a second, 2 to 4 dots allow for timer
    // slack.
    EXPECT_LT(clock.elapsed(), 6000);
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_GE(notices.mostDots(), 2u);
    EXPECT_LE(notices.mostDots(), 4u);
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_FALSE(client->Online);
    EXPECT_EQ(noticeText(), "");
    // The fake session ends once the client has dropped the connection.
    EXPECT_TRUE(waitFor([&] { return silent.finished(); }));
}

// Runs on a fixed port so that the restarted server is reached through the same serv.ini.
TEST(StorageClientReconnect, SessionClosedByTheServerThenADeleteReconnects) {
    testing_support::WorkDir work;
    TempDir root;
    fs::create_directory(root.file("alice"));
    writeFile(root.file("alice/backup1.ulb"), "one");
    const int port = freeLoopbackPort();
    auto server = std::make_unique<FixedPortFtpServer>(root.path(), port);
    ASSERT_TRUE(server->running()) << server->error();
    SettingsDir settings;
    settings.write(port);
    UiRecorder ui;

    TVaultry client;
    client.FtpUser = "storeuser";
    client.FtpPassword = "storepass";
    client.LoginUser = "alice";
    int connectedEvents = 0;
    client.OnConnected = [&](TVaultry&) { ++connectedEvents; };
    ASSERT_TRUE(client.OpenSession());

    // A failed request leaves its code behind; the reconnect below must not take it for the
    // outcome of its own connect.
    EXPECT_FALSE(client.DeleteBackup("missing.ulb"));
    EXPECT_NE(client.LastError, 0);

    // The server goes away, as one that drops idle sessions does, and comes back.
    server.reset();
    // The client notices the closed connection while waitFor turns the event loop.
    ASSERT_TRUE(waitFor([&] { return !client.Online; }));
    server = std::make_unique<FixedPortFtpServer>(root.path(), port);
    ASSERT_TRUE(server->running()) << server->error();

    NoticeWatch notices;
    // The delete finds the client offline, so it reconnects first under the connecting notice.
    EXPECT_TRUE(client.DeleteBackup("backup1.ulb"));
    EXPECT_FALSE(fs::exists(root.file("alice/backup1.ulb")));
    ASSERT_FALSE(notices.seen().empty());
    EXPECT_EQ(notices.seen().front().rfind(connecting, 0), 0u);
    // OnConnected fires only for the client's first connection; the reconnect raises ConnectCount
    // to 2 without firing it again.
    EXPECT_EQ(connectedEvents, 1);
    EXPECT_EQ(client.ConnectCount, 2);
    EXPECT_EQ(ui.texts(TBoxKind::Error).size(), 1u) << "only the failed delete";
}

// ---- the login gate ----

using LoginStep = std::function<void(QWidget* dialog)>;

// Answers the login dialogs in turn: each step gets the next new dialog.
class LoginDriver {
public:
    // The steps are moved into a deque so that each poll can take the front one.
    explicit LoginDriver(std::vector<LoginStep> steps) : m_steps(steps.begin(), steps.end()) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start(10);
    }
    bool allAnswered() const { return m_steps.empty(); }

private:
    void poll() {
        QWidget* modal = QApplication::activeModalWidget();
        // Skips anything but a new, visible login dialog. m_last keeps one dialog from being
        // answered twice while it is still closing, and QPointer resets itself if that dialog is
        // deleted.
        if (!modal || modal->objectName() != QStringLiteral("frmLogin") || modal == m_last ||
            !modal->isVisible())
            return;
        m_last = modal;
        // An extra dialog is cancelled so that Login returns and the test reports the failure
        // rather than hanging.
        if (m_steps.empty()) {
            ADD_FAILURE() << "one login dialog too many";
            testing_support::click(modal, QStringLiteral("btnCancel"));
            return;
        }
        LoginStep step = m_steps.front();
        m_steps.pop_front();
        step(modal);
    }

    std::deque<LoginStep> m_steps;
    QTimer m_timer;
    QPointer<QWidget> m_last;
};

LoginStep typeAndOk(const char* user, const char* password) {
    // Captures the pointers by value; they point at string literals, which outlive the step.
    return [=](QWidget* dialog) {
        testing_support::setText(dialog, QStringLiteral("edUsername"), QString::fromUtf8(user));
        testing_support::setText(dialog, QStringLiteral("edPassword"), QString::fromUtf8(password));
        testing_support::click(dialog, QStringLiteral("btnOK"));
    };
}

const LoginStep cancel = [](QWidget* dialog) {
    testing_support::click(dialog, QStringLiteral("btnCancel"));
};
const LoginStep closeBox = [](QWidget* dialog) { dialog->close(); };

struct GateCase {
    const char* label;
    std::vector<LoginStep> steps;
    bool accepted;
    int beeps;
    int loginFailedBoxes;
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.label;
}

class LoginGate : public testing::TestWithParam<GateCase> {};

TEST_P(LoginGate, AsksUntilAcceptedOrCancelled) {
    const GateCase& c = GetParam();
    // The single account maps alice/secret to the FTP credentials storeuser/store_Pass9.
    LoginService service({{"alice", "secret", "storeuser", "store_Pass9", 5}});
    ASSERT_TRUE(service.running()) << service.error();
    service.exportLoginHost();
    SettingsDir settings;
    settings.write(21);
    UiRecorder ui;
    // App().Password is shared process state, so it is cleared in case an earlier case left it
    // set.
    App().Password.clear();
    TVaultry client;

    LoginDriver driver(c.steps);
    EXPECT_EQ(client.Login(), c.accepted);
    EXPECT_TRUE(driver.allAnswered());
    EXPECT_EQ(ui.beeps(), c.beeps);
    EXPECT_EQ(ui.texts(TBoxKind::Error),
              std::vector<QString>(static_cast<std::size_t>(c.loginFailedBoxes),
                                   QStringLiteral("Login failed.")));
    // Only an accepted login fills in the FTP credentials and the shared password; a refused one
    // leaves them empty.
    if (c.accepted) {
        EXPECT_EQ(client.FtpUser, "storeuser");
        EXPECT_EQ(client.FtpPassword, "store_Pass9");
        EXPECT_EQ(client.LoginUser, "alice");
        EXPECT_EQ(App().Password, "secret");
    } else {
        EXPECT_EQ(client.FtpUser, "");
        EXPECT_EQ(App().Password, "");
    }
}

// Each refusal, including closing the box, costs one beep and one "Login failed." box, while a
// plain cancel costs neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginGate,
    testing::Values(
        GateCase{"accepted, blanks trimmed", {typeAndOk(" alice ", " secret ")}, true, 0, 0},
        GateCase{"refused then accepted",
                 {typeAndOk("alice", "wrong"), typeAndOk("alice", "secret")},
                 true,
                 1,
                 1},
        GateCase{"cancelled at once", {cancel}, false, 0, 0},
        GateCase{"close box then cancel", {closeBox, cancel}, false, 1, 1},
        // The dialog beeps for the empty fields itself, the gate once more.
        GateCase{"empty fields then cancel", {typeAndOk("", ""), cancel}, false, 2, 1}));

// ---- the limit file ----

struct LimitCase {
    const char* label;
    const char* remote; // nullptr: no ".limit" on the server
    int limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.label;
}

class ReadLimit : public StorageClient, public testing::WithParamInterface<LimitCase> {};

TEST_P(ReadLimit, NumberFromTheLimitFile) {
    const LimitCase& c = GetParam();
    if (c.remote)
        writeFile(root.file("alice/.limit"), c.remote);
    else
        fs::remove(root.file("alice/.limit"));
    // A copy from an earlier run must not stand in for a limit that could not be fetched.
    writeFile(work.file("limit.txt"), "7");
    auto client = connectedClient();
    const TLimitRead read = client->ReadLimit();
    EXPECT_EQ(read.Limit, c.limit);
    EXPECT_EQ(read.Found, c.remote != nullptr);
    // Servers hide dot files, so the file is asked for unlisted; an account without one is the
    // usual case: nothing to report, and no copy left that could pass for a limit.
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(fs::exists(work.file("limit.txt")), c.remote != nullptr);
}

// Text that is not a number gives limit 0; a missing file gives 12 with Found false.
INSTANTIATE_TEST_SUITE_P(Cases, ReadLimit,
                         testing::Values(LimitCase{"number and line break", "20\n", 20},
                                         LimitCase{"letters only", "many", 0},
                                         LimitCase{"missing", nullptr, 12}));

// ---- rename, delete, download, upload ----

// Answers the next rename dialog: types newText and presses OK, or cancels (nullptr).
void driveRename(const char* newText) {
    // Registered before the call that opens the dialog, because the modal dialog blocks that call
    // until it is answered.
    testing_support::onModalNamed(QStringLiteral("frmRename"), [=](QWidget* dialog) {
        if (newText) {
            testing_support::setText(dialog, QStringLiteral("edRenameTo"),
                                     QString::fromUtf8(newText));
            testing_support::click(dialog, QStringLiteral("btnOK"));
        } else {
            testing_support::click(dialog, QStringLiteral("btnCancel"));
        }
    });
}

// Cancel makes RenameBackup return false before any connection: the fake server records no
// command, and a later ReportError has nothing to show.
TEST(StorageClientRename, CancelSendsNothing) {
    testing_support::WorkDir work;
    FakeFtpServer server([](FakeFtpSession&) {});
    SettingsDir settings;
    settings.write(server.port());
    UiRecorder ui;
    TVaultry client;
    const std::vector<std::string> rows = {"backup1.ulb"};

    driveRename(nullptr);
    EXPECT_FALSE(client.RenameBackup("backup1.ulb", rows));
    EXPECT_TRUE(server.commands().empty());
    EXPECT_EQ(client.ConnectCount, 0);
    client.ReportError();
    EXPECT_TRUE(ui.boxes().empty());
}

TEST_F(StorageClient, RenameTakesTheNewNameWithoutSurroundingBlanks) {
    auto client = connectedClient();
    const std::vector<std::string> rows = {"backup1.ulb"};
    std::string prompt;
    testing_support::onModalNamed(QStringLiteral("frmRename"), [&](QWidget* dialog) {
        prompt = testing_support::textOf(dialog, QStringLiteral("lblPrompt")).toStdString();
        // The dialog opens with the current name filled in.
        EXPECT_EQ(testing_support::textOf(dialog, QStringLiteral("edRenameTo")),
                  QStringLiteral("backup1.ulb"));
        testing_support::setText(dialog, QStringLiteral("edRenameTo"),
                                 QStringLiteral("  renamed.ulb  "));
        testing_support::click(dialog, QStringLiteral("btnOK"));
    });

    EXPECT_TRUE(client->RenameBackup("backup1.ulb", rows));
    EXPECT_EQ(prompt, "Rename file backup1.ulb to");
    // The trimmed new name is kept in LocalFileName.
    EXPECT_EQ(client->LocalFileName, "renamed.ulb");
    EXPECT_TRUE(fs::exists(root.file("alice/renamed.ulb")));
    EXPECT_FALSE(fs::exists(root.file("alice/backup1.ulb")));
    EXPECT_TRUE(ui.boxes().empty());
}

TEST_F(StorageClient, RefusedRenameAndDeleteAreNotReportedAsDone) {
    auto client = connectedClient();
    // There are no listed names, so the dialog refuses nothing and the server's 550 is what fails
    // the rename.
    const std::vector<std::string> rows;
    driveRename("other.ulb");
    EXPECT_FALSE(client->RenameBackup("ghost.ulb", rows));
    EXPECT_FALSE(client->DeleteBackup("ghost.ulb"));
    ASSERT_EQ(errors().size(), 2u);
    for (const QString& text : errors())
        EXPECT_TRUE(text.startsWith(QStringLiteral("550"))) << text.toStdString();
    EXPECT_TRUE(client->DeleteBackup("backup1.ulb"));
    EXPECT_FALSE(fs::exists(root.file("alice/backup1.ulb")));
}

TEST_F(StorageClient, DownloadConnectsWhenNeededAndFetchesTheBackup) {
    auto client = makeClient();
    EXPECT_TRUE(client->Download("backup1.ulb"));
    EXPECT_EQ(readFile(work.file("backup1.ulb")), std::string(3000, 'b'));
    EXPECT_EQ(connectedEvents, 1);

    EXPECT_FALSE(client->Download("ghost.ulb"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_TRUE(errors()[0].startsWith(QStringLiteral("550")));
}

TEST_F(StorageClient, DownloadRefusesNamesThatAreNoPlainFileName) {
    writeFile(work.file("keep"), "mine");
    auto client = makeClient();
    // Each name is refused before any connection, with one "Invalid filename." box each; the
    // recorder is cleared every turn.
    for (const char* name : {"../keep", "sub/x.ulb", "sub\\x.ulb", ".", "..", "", "a\x01.ulb"}) {
        ui.clear();
        EXPECT_FALSE(client->Download(name)) << name;
        EXPECT_EQ(errors(), std::vector<QString>{QStringLiteral("Invalid filename.")}) << name;
    }
    EXPECT_EQ(client->ConnectCount, 0) << "nothing asked of the server";
    EXPECT_EQ(readFile(work.file("keep")), "mine");
    // The working folder still holds only keep, so nothing was downloaded or written.
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);
}

TEST_F(StorageClient, UploadThenTheListingCoversTheUploadedFileOnly) {
    writeFile(work.file("backup7.ulb"), std::string(5000, '7'));
    auto client = connectedClient();
    int uploads = 0;
    client->OnUploadDone = [&](TVaultry&) { ++uploads; };

    // The name is trimmed before upload. Upload returns once started, and OnUploadDone marks
    // completion, waited for up to 20 seconds.
    ASSERT_TRUE(client->Upload(" backup7.ulb "));
    ASSERT_TRUE(waitFor([&] { return uploads == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(readFile(root.file("alice/backup7.ulb")), std::string(5000, '7'));
    const auto listed = client->ListBackups();
    // After the upload, ListBackups returns only the uploaded file, even though backup1.ulb and
    // .limit from SetUp are still in the folder; 5000 bytes show as SizeKB 5.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].FileName, "backup7.ulb");
    EXPECT_EQ(listed[0].SizeKB, "5");
    EXPECT_TRUE(ui.boxes().empty());
}

TEST_F(StorageClient, RefusedFtpLoginThenASecondSessionConnects) {
    auto client = makeClient();
    client->FtpPassword = "wrong";
    EXPECT_FALSE(client->OpenSession());
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_TRUE(errors()[0].startsWith(QStringLiteral("530"))) << errors()[0].toStdString();

    // The refused session may still hold its connection; a new session must not trip on it.
    client->FtpPassword = "storepass";
    // Each OpenSession counts as a connect, so the refused one and the accepted one make 2, while
    // OnConnected fires only for the accepted one.
    EXPECT_TRUE(client->OpenSession());
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(connectedEvents, 1);
    EXPECT_EQ(client->ConnectCount, 2);
}

TEST_F(StorageClient, RequestsThatCannotStartSayWhyAndLeaveNothingBehind) {
    // An empty host is refused before anything is under way.
    writeFile(settings.file("serv.ini"), "[SERVER]\nport=21\nhost=\n");
    auto client = makeClient();
    EXPECT_EQ(client->HostText, "");
    EXPECT_FALSE(client->OpenSession());
    EXPECT_EQ(errors(), std::vector<QString>{QStringLiteral("DNS lookup: invalid host name.")});
    EXPECT_EQ(noticeText(), "");
    EXPECT_EQ(client->ConnectCount, 0);

    // An upload needs the connection it does not make itself.
    ui.clear();
    writeFile(work.file("backup7.ulb"), "7");
    // With no session open, Upload does not connect by itself, so it fails with one error box.
    EXPECT_FALSE(client->Upload("backup7.ulb"));
    EXPECT_EQ(errors().size(), 1u);
}

} // namespace
