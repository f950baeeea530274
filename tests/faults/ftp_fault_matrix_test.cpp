// Faults of the FTP side, as the user meets them through the storage client: a server that
// refuses, stays silent, drops the connection or answers with an error, at each point of a
// session, for each operation. Every row checks the error boxes (exact texts, each once), that
// the first box comes within Timeout + 2 s, and what is left behind.
#include "storage/storage_client.h"

#include "app/app_state.h"
#include "base/clock.h"
#include "base/wait.h"
#include "storage/settings_dir.h"
#include "support/box_recorder.h"
#include "support/fake_ftp_server.h"
#include "support/ftp_servers.h"
#include "support/work_dir.h"

#include <QString>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::FakeFtpServer;
using testing_support::FakeFtpSession;
using testing_support::freeLoopbackPort;
using testing_support::RecordedBox;
using testing_support::UiRecorder;
using testing_support::writeFile;

constexpr int kTimeoutSeconds = 3;
constexpr long long kLimitMs = (kTimeoutSeconds + 2) * 1000LL;

const std::string kListing = "-rw-r--r--    1 1000     1000         3000 Jan 02 10:00 old.ulb\r\n";
const std::string kTimeout = "426 Timeout";
const std::string kClosed = "500 Control connection closed.";
// A limit read that fails before any limit was read this session: the one plain message.
const std::string kLimitUnread = "The storage limit could not be read, so no backup can be sent "
                                 "for now. Deleting a backup or starting again reads it again.";

enum class Op { Connect, List, Limit, Download, Upload, Rename, Delete };
// Where the fault strikes: the points of the session, in their order.
enum class At { Banner, Login, Cwd, Pasv, DataConnect, MidTransfer, BeforeFinal, AfterFinal };
enum class Fault {
    Refuse, // nobody listens
    Silent, // stops answering, keeps the connection
    Drop,   // closes every connection (a killed server)
    Reply,  // answers with an error reply
};

struct Row {
    const char* name;
    Op op;
    At at;
    Fault fault;
    std::string reply;              // the error reply, for Fault::Reply
    std::vector<std::string> boxes; // the error boxes, in order
    bool succeeds = false;          // the operation reports success all the same
};

std::ostream& operator<<(std::ostream& os, const Row& row) {
    return os << row.name;
}

// Keeps the connection up without a word until the client lets go.
void stayQuiet(FakeFtpSession& s) {
    s.waitClientClose(4 * kLimitMs);
}

// The server's side of one session, failing where the row says.
void serve(FakeFtpSession& s, const Row& row) {
    auto faultAt = [&](At at) {
        if (row.at != at)
            return false;
        switch (row.fault) {
        case Fault::Silent:
            stayQuiet(s);
            break;
        case Fault::Drop:
            s.closeData();
            s.closeControl();
            break;
        case Fault::Reply:
            s.closeData();
            s.reply(row.reply);
            stayQuiet(s);
            break;
        case Fault::Refuse:
            break;
        }
        return true;
    };
    if (faultAt(At::Banner))
        return;
    s.reply("220 fake ready");
    s.expect("USER ");
    if (faultAt(At::Login))
        return;
    s.reply("331 Password required");
    s.expect("PASS ");
    s.reply("230 Logged in");
    s.expect("CWD alice");
    if (faultAt(At::Cwd))
        return;
    s.reply("250 Directory changed");
    if (row.op == Op::Connect) {
        stayQuiet(s);
        return;
    }
    if (row.op == Op::Rename || row.op == Op::Delete) {
        s.expect(row.op == Op::Rename ? "RNFR old.ulb" : "DELE old.ulb");
        if (faultAt(At::BeforeFinal))
            return;
        if (row.op == Op::Rename) {
            s.reply("350 Ready for RNTO");
            s.expect("RNTO new.ulb");
        }
        s.reply("250 Done");
        stayQuiet(s);
        return;
    }
    s.expect("TYPE ");
    s.reply("200 Type set");
    s.expect("PASV");
    if (faultAt(At::Pasv))
        return;
    if (row.at == At::DataConnect && row.fault == Fault::Refuse) {
        // A passive port where nobody listens (any more).
        s.reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(freeLoopbackPort() / 256) +
                "," + std::to_string(freeLoopbackPort() % 256) + ").");
        stayQuiet(s);
        return;
    }
    s.reply(s.passiveReply());
    const bool upload = row.op == Op::Upload;
    std::string payload = row.op == Op::List ? kListing : row.op == Op::Limit ? "20\n" : "";
    if (row.op == Op::Download)
        payload = std::string(3000, 'd');
    s.expect(upload ? "STOR " : row.op == Op::List ? "LIST" : "RETR ");
    s.acceptData();
    s.reply("150 Opening data connection");
    if (row.at == At::AfterFinal) {
        // The final reply and the end of the session come before the data has been read.
        s.reply("226 Transfer complete");
        s.closeControl();
        s.pause(300);
        s.sendData(payload);
        s.closeData();
        return;
    }
    if (upload) {
        if (row.at == At::MidTransfer) {
            // Takes a little, then reads no more: the client's sends back up.
            s.receiveData(200);
            faultAt(At::MidTransfer);
            return;
        }
        s.receiveData(kLimitMs);
    } else {
        s.sendData(payload.substr(0, payload.size() / 2));
        if (faultAt(At::MidTransfer))
            return;
        s.sendData(payload.substr(payload.size() / 2));
        s.closeData();
    }
    if (faultAt(At::BeforeFinal))
        return;
    s.reply("226 Transfer complete");
    stayQuiet(s);
}

std::vector<std::string> errors(const UiRecorder& ui) {
    std::vector<std::string> out;
    for (const QString& text : ui.texts(TBoxKind::Error))
        out.push_back(text.toStdString());
    return out;
}

class FtpFaultMatrix : public testing::TestWithParam<Row> {
protected:
    std::unique_ptr<TVaultry> makeClient(int port) {
        settings.write(port, kTimeoutSeconds);
        auto client = std::make_unique<TVaultry>();
        client->FtpUser = "u";
        client->FtpPassword = "p";
        client->LoginUser = "alice";
        return client;
    }

    std::vector<std::string> errors() const { return ::errors(ui); }

    // Runs the operation of the row on a client that has connected (or, for Connect, the
    // connection itself); true when it reported success.
    bool run(TVaultry& client, Op op) {
        switch (op) {
        case Op::Connect:
            return client.OpenSession();
        case Op::List:
            return !client.ListBackups().empty();
        case Op::Limit:
            return client.ReadLimit().Limit == 20;
        case Op::Download: {
            // The restore screen reports a failed download once more; the same text must not
            // come back in a second box.
            const bool ok = client.Download("old.ulb");
            if (!ok)
                client.ReportError();
            return ok;
        }
        case Op::Rename:
            client.HostFileName = "old.ulb";
            client.LocalFileName = "new.ulb";
            return client.Ren();
        case Op::Delete:
            return client.DeleteBackup("old.ulb");
        case Op::Upload: {
            int outcome = 0;
            client.OnUploadDone = [&](TVaultry&) { outcome = 1; };
            client.OnUploadFailed = [&](TVaultry& failed) {
                // The backup screen tells a failed upload itself, with the server's reason.
                outcome = -1;
                App().ErrorBox(failed.ErrorMessage());
            };
            if (!client.Upload("up.ulb"))
                return false;
            vaultry::waitUntil([&] { return outcome != 0; }, 4 * kLimitMs);
            EXPECT_NE(outcome, 0) << "the upload never ended";
            return outcome == 1;
        }
        }
        return false;
    }

    testing_support::WorkDir work;
    SettingsDir settings;
    UiRecorder ui;
};

TEST_P(FtpFaultMatrix, EndsInTimeWithOneClearMessage) {
    const Row& row = GetParam();
    if (row.op == Op::Upload)
        // Larger than what the loopback socket buffers take, so a server that stops reading
        // stalls the sender.
        writeFile(work.file("up.ulb"), std::string(48u << 20, 'u'));

    std::unique_ptr<FakeFtpServer> server;
    int port = freeLoopbackPort();
    if (row.fault != Fault::Refuse || row.at != At::Banner) {
        server = std::make_unique<FakeFtpServer>([row](FakeFtpSession& s) { serve(s, row); });
        port = server->port();
    }
    auto client = makeClient(port);
    if (row.op != Op::Connect) {
        ASSERT_TRUE(client->OpenSession()) << (errors().empty() ? "" : errors()[0]);
    }

    const long long start = vaultry::tickCountMs();
    long long firstBoxMs = -1;
    ui.onBox = [&](const RecordedBox&) {
        if (firstBoxMs < 0)
            firstBoxMs = vaultry::tickCountMs() - start;
    };
    const bool ok = run(*client, row.op);
    const long long elapsed = vaultry::tickCountMs() - start;

    EXPECT_EQ(ok, row.succeeds);
    EXPECT_EQ(errors(), row.boxes);
    EXPECT_EQ(ui.boxes().size(), row.boxes.size()) << "boxes of another kind";
    if (!row.boxes.empty()) {
        EXPECT_GE(firstBoxMs, 0);
        EXPECT_LE(firstBoxMs, kLimitMs);
    }
    EXPECT_LE(elapsed, kLimitMs + 1000);
    // What is left: no partial download under the backup's name, the local archive of a failed
    // upload kept whole.
    if (row.op == Op::Download && !row.succeeds) {
        EXPECT_FALSE(fs::exists(work.file("old.ulb")));
    }
    if (row.op == Op::Upload) {
        EXPECT_EQ(fs::file_size(work.file("up.ulb")), 48u << 20);
    }
    if (row.op == Op::List && row.succeeds) {
        EXPECT_EQ(testing_support::readFile(work.file("ftpdir.txt")), kListing);
    }
    if (server) {
        EXPECT_EQ(server->failure(), "");
    }
}

const Row kRows[] = {
    // The connection: banner, login, directory.
    {"ConnectBannerRefused",
     Op::Connect,
     At::Banner,
     Fault::Refuse,
     "",
     {"500 Connection refused (Winsock error #10061)"}},
    {"ConnectBannerSilent", Op::Connect, At::Banner, Fault::Silent, "", {kTimeout}},
    {"ConnectBannerDropped", Op::Connect, At::Banner, Fault::Drop, "", {kClosed}},
    {"ConnectBanner421",
     Op::Connect,
     At::Banner,
     Fault::Reply,
     "421 Too many users",
     {"421 Too many users"}},
    {"ConnectLoginSilent", Op::Connect, At::Login, Fault::Silent, "", {kTimeout}},
    {"ConnectLoginDropped", Op::Connect, At::Login, Fault::Drop, "", {kClosed}},
    {"ConnectLogin530",
     Op::Connect,
     At::Login,
     Fault::Reply,
     "530 Login incorrect.",
     {"530 Login incorrect."}},
    {"ConnectCwdSilent", Op::Connect, At::Cwd, Fault::Silent, "", {kTimeout}},
    {"ConnectCwdDropped", Op::Connect, At::Cwd, Fault::Drop, "", {kClosed}},
    {"ConnectCwd550",
     Op::Connect,
     At::Cwd,
     Fault::Reply,
     "550 No such directory.",
     {"550 No such directory."},
     true},
    // The listing.
    {"ListPasvSilent", Op::List, At::Pasv, Fault::Silent, "", {kTimeout}},
    {"ListPasvDropped", Op::List, At::Pasv, Fault::Drop, "", {kClosed}},
    {"ListPasv425",
     Op::List,
     At::Pasv,
     Fault::Reply,
     "425 Cannot open passive connection.",
     {"425 Cannot open passive connection."}},
    {"ListDataRefused",
     Op::List,
     At::DataConnect,
     Fault::Refuse,
     "",
     {"Unable to establish data connection, error #10061"}},
    {"ListMidSilent", Op::List, At::MidTransfer, Fault::Silent, "", {kTimeout}},
    {"ListBeforeFinalSilent", Op::List, At::BeforeFinal, Fault::Silent, "", {kTimeout}},
    {"ListBeforeFinalDropped", Op::List, At::BeforeFinal, Fault::Drop, "", {kClosed}},
    {"ListBeforeFinal451",
     Op::List,
     At::BeforeFinal,
     Fault::Reply,
     "451 Local error.",
     {"451 Local error."}},
    {"ListClosedAfterFinalKeepsTheListing", Op::List, At::AfterFinal, Fault::Drop, "", {}, true},
    // The limit file.
    {"LimitMidDropped", Op::Limit, At::MidTransfer, Fault::Drop, "", {kLimitUnread}},
    {"LimitBeforeFinalSilent", Op::Limit, At::BeforeFinal, Fault::Silent, "", {kLimitUnread}},
    // Downloads.
    {"DownloadPasvSilent", Op::Download, At::Pasv, Fault::Silent, "", {kTimeout}},
    {"DownloadDataRefused",
     Op::Download,
     At::DataConnect,
     Fault::Refuse,
     "",
     {"Unable to establish data connection, error #10061"}},
    {"DownloadMidSilent", Op::Download, At::MidTransfer, Fault::Silent, "", {kTimeout}},
    {"DownloadMidDropped", Op::Download, At::MidTransfer, Fault::Drop, "", {kClosed}},
    {"DownloadMid426",
     Op::Download,
     At::MidTransfer,
     Fault::Reply,
     "426 Connection closed; transfer aborted.",
     {"426 Connection closed; transfer aborted."}},
    {"DownloadBeforeFinalSilent", Op::Download, At::BeforeFinal, Fault::Silent, "", {kTimeout}},
    {"DownloadBeforeFinalDropped", Op::Download, At::BeforeFinal, Fault::Drop, "", {kClosed}},
    // Uploads.
    {"UploadPasvSilent", Op::Upload, At::Pasv, Fault::Silent, "", {kTimeout}},
    {"UploadPasv425",
     Op::Upload,
     At::Pasv,
     Fault::Reply,
     "425 Cannot open passive connection.",
     {"425 Cannot open passive connection."}},
    {"UploadMidStalled", Op::Upload, At::MidTransfer, Fault::Silent, "", {kTimeout}},
    {"UploadMidDropped", Op::Upload, At::MidTransfer, Fault::Drop, "", {kClosed}},
    {"UploadAllTakenNoFinalReply", Op::Upload, At::BeforeFinal, Fault::Silent, "", {kTimeout}},
    {"UploadBeforeFinal452",
     Op::Upload,
     At::BeforeFinal,
     Fault::Reply,
     "452 Disk full.",
     {"452 Disk full."}},
    // Single commands.
    {"RenameSilent", Op::Rename, At::BeforeFinal, Fault::Silent, "", {kTimeout}},
    {"RenameDropped", Op::Rename, At::BeforeFinal, Fault::Drop, "", {kClosed}},
    {"Rename550",
     Op::Rename,
     At::BeforeFinal,
     Fault::Reply,
     "550 Permission denied.",
     {"550 Permission denied."}},
    {"DeleteSilent", Op::Delete, At::BeforeFinal, Fault::Silent, "", {kTimeout}},
    {"DeleteDropped", Op::Delete, At::BeforeFinal, Fault::Drop, "", {kClosed}},
    {"Delete550",
     Op::Delete,
     At::BeforeFinal,
     Fault::Reply,
     "550 No such file.",
     {"550 No such file."}},
};

INSTANTIATE_TEST_SUITE_P(Ftp, FtpFaultMatrix, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// A real server frozen (SIGSTOP) in the middle of a transfer: its sockets stay open and silent.
struct FrozenCase {
    const char* name;
    bool upload;
};

std::ostream& operator<<(std::ostream& os, const FrozenCase& c) {
    return os << c.name;
}

class FrozenVsftpd : public testing::TestWithParam<FrozenCase> {};

TEST_P(FrozenVsftpd, TransferEndsAfterTheTimeoutWithOneMessage) {
    const FrozenCase& c = GetParam();
    testing_support::TempDir root;
    const std::string dir = root.file("alice");
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    const std::size_t size = 64u << 20;
    writeFile(dir + "/old.ulb", std::string(c.upload ? 10 : size, 'o'));
    testing_support::VsFtpServer server(root.path());
    if (!server.skipReason().empty())
        GTEST_SKIP() << server.skipReason();
    ASSERT_TRUE(server.running()) << server.error();

    testing_support::WorkDir work;
    SettingsDir settings;
    settings.write(server.port(), kTimeoutSeconds);
    UiRecorder ui;
    TVaultry client;
    client.FtpUser = server.user();
    client.FtpPassword = server.password();
    client.LoginUser = "alice";
    ASSERT_TRUE(client.OpenSession());
    if (c.upload)
        writeFile(work.file("up.ulb"), std::string(size, 'u'));

    long long frozenAt = -1;
    long long firstBoxMs = -1;
    client.OnProgress = [&](vaultry::TFtpClient&, std::int64_t count, bool&) {
        if (frozenAt < 0 && count > (1 << 20)) {
            server.signalAll(SIGSTOP);
            frozenAt = vaultry::tickCountMs();
        }
    };
    ui.onBox = [&](const RecordedBox&) {
        if (firstBoxMs < 0 && frozenAt >= 0)
            firstBoxMs = vaultry::tickCountMs() - frozenAt;
    };
    bool ok = false;
    if (c.upload) {
        int outcome = 0;
        client.OnUploadDone = [&](TVaultry&) { outcome = 1; };
        client.OnUploadFailed = [&](TVaultry& failed) {
            // The backup screen tells a failed upload itself, with the server's reason.
            outcome = -1;
            App().ErrorBox(failed.ErrorMessage());
        };
        ASSERT_TRUE(client.Upload("up.ulb"));
        vaultry::waitUntil([&] { return outcome != 0; }, 4 * kLimitMs);
        ok = outcome == 1;
    } else {
        ok = client.Download("old.ulb");
    }
    server.signalAll(SIGCONT);

    EXPECT_FALSE(ok);
    ASSERT_GE(frozenAt, 0) << "the transfer never got going";
    EXPECT_EQ(errors(ui), std::vector<std::string>{kTimeout});
    EXPECT_EQ(ui.boxes().size(), 1u);
    EXPECT_GE(firstBoxMs, 0);
    EXPECT_LE(firstBoxMs, kLimitMs);
    if (c.upload) {
        EXPECT_EQ(fs::file_size(work.file("up.ulb")), size);
        EXPECT_FALSE(fs::exists(dir + "/up.ulb") && fs::file_size(dir + "/up.ulb") == size);
    } else {
        EXPECT_FALSE(fs::exists(work.file("old.ulb")));
        EXPECT_EQ(fs::file_size(dir + "/old.ulb"), size);
    }
}

INSTANTIATE_TEST_SUITE_P(Vsftpd, FrozenVsftpd,
                         testing::Values(FrozenCase{"Download", false}, FrozenCase{"Upload", true}),
                         [](const testing::TestParamInfo<FrozenCase>& row) {
                             return std::string(row.param.name);
                         });

// What the user asked for is no fault: an abort in the middle of a download, or the session
// ended (QuitAsync) while a request still runs, shows no error box, and no empty one either.
TEST(UserAbort, DownloadAbortedByTheUserShowsNoErrorAndLeavesNothing) {
    FakeFtpServer server([](FakeFtpSession& s) {
        Row row{"", Op::Download, At::MidTransfer, Fault::Silent, "", {}};
        serve(s, row);
    });
    testing_support::WorkDir work;
    SettingsDir settings;
    settings.write(server.port(), kTimeoutSeconds);
    UiRecorder ui;
    TVaultry client;
    client.FtpUser = "u";
    client.FtpPassword = "p";
    client.LoginUser = "alice";
    ASSERT_TRUE(client.OpenSession());
    // The restore screen's Abort button, clicked while the download's wait turns the loop.
    bool clicked = false;
    client.OnProgress = [&](vaultry::TFtpClient& sender, std::int64_t, bool&) {
        if (!clicked)
            QTimer::singleShot(0, &client, [&sender] { sender.Abort(); });
        clicked = true;
    };
    EXPECT_FALSE(client.Download("old.ulb"));
    client.ReportError(); // what the screen does after a failed download
    EXPECT_TRUE(ui.boxes().empty()) << ui.boxes()[0].text.toStdString();
    EXPECT_FALSE(fs::exists(work.file("old.ulb")));
}

TEST(UserAbort, QuitDuringARequestEndsItOnceWithATextAndNoBox) {
    FakeFtpServer server([](FakeFtpSession& s) {
        s.reply("220 fake ready");
        s.expect("USER ");
        s.reply("230 Logged in");
        s.expect("DELE old.ulb");
        s.expect("QUIT"); // the DELE is never answered
        s.reply("221 Bye");
        s.waitClientClose(kLimitMs);
    });
    vaultry::TFtpClient ftp;
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(server.port());
    ftp.UserName = "u";
    ftp.Timeout = kTimeoutSeconds;
    ASSERT_TRUE(ftp.Connect());
    struct Done {
        vaultry::TFtpRequest rq;
        int err;
        std::string text;
        bool asked;
    };
    std::vector<Done> done;
    ftp.OnRequestDone = [&](vaultry::TFtpClient& sender, vaultry::TFtpRequest rq, int err) {
        if (rq != vaultry::TFtpRequest::ftpConnectAsync)
            done.push_back({rq, err, sender.ErrorMessage(), sender.AbortRequested()});
    };
    ftp.HostFileName = "old.ulb";
    ftp.DeleAsync();
    vaultry::waitUntil([&] { return server.commands().size() >= 2; }, kLimitMs);
    ftp.QuitAsync();
    vaultry::waitUntil([&] { return done.size() >= 2; }, kLimitMs);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].rq, vaultry::TFtpRequest::ftpDeleAsync);
    EXPECT_EQ(done[0].err, 426);
    EXPECT_EQ(done[0].text, "426 Operation aborted.");
    EXPECT_TRUE(done[0].asked);
    EXPECT_EQ(done[1].rq, vaultry::TFtpRequest::ftpQuitAsync);
    EXPECT_EQ(done[1].err, 0);
    EXPECT_FALSE(done[1].asked);
}

} // namespace
