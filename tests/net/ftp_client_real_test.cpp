// The FTP client against real servers (pyftpdlib, vsftpd, pure-ftpd) on 127.0.0.1.
#include "net/ftp_client.h"

#include "support/ftp_servers.h"
#include "support/modal_driver.h"
#include "support/unpacked_ftp_servers.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;
using vaultry::TFtpClient;
using vaultry::TFtpRequest;

namespace {

enum class Server { Py, Vs };

// One OnRequestDone report: the request kind and the error code passed with it, 0 on success. The
// defaulted equality lets a whole sequence of reports be checked with one EXPECT_EQ.
struct Done {
    TFtpRequest rq;
    int err;
    bool operator==(const Done&) const = default;
};

// One real server with an empty root folder, a local folder, and a client pointed at it.
class RealFtpTest {
protected:
    // Starts the chosen server on the empty root folder and points the client at it. On the vsftpd
    // path a non-empty skipReason returns early, leaving server null and the client unconfigured,
    // so callers must test skipReason before anything else. The handlers append to fixture fields,
    // so done, sessionClosed and trace gather every report.
    void startServer(Server kind) {
        if (kind == Server::Py) {
            auto py = std::make_unique<PyFtpServer>(root.path());
            user = py->user();
            password = py->password();
            server = std::move(py);
        } else {
            auto vs = std::make_unique<VsFtpServer>(root.path());
            if (!vs->skipReason().empty()) {
                skipReason = vs->skipReason();
                return;
            }
            user = vs->user();
            password = vs->password();
            server = std::move(vs);
        }
        // A fatal assertion inside this void helper returns only from startServer. The test is
        // already failed, and the streamed error tells why the server did not start.
        ASSERT_TRUE(server->running()) << server->error();
        ftp.HostName = "127.0.0.1";
        ftp.Port = std::to_string(server->port());
        ftp.UserName = user;
        ftp.PassWord = password;
        ftp.Timeout = 30;
        // Blocking and async calls both report here. SingleCommandsAndQuit makes seven blocking
        // calls plus QuitAsync and expects eight entries.
        ftp.OnRequestDone = [this](TFtpClient&, TFtpRequest rq, int err) {
            done.push_back({rq, err});
        };
        ftp.OnSessionClosed = [this](TFtpClient&, int) { ++sessionClosed; };
        ftp.OnDisplay = [this](TFtpClient&, const std::string& msg) { trace += msg + "\n"; };
    }

    // Waits until OnRequestDone has run for every request so far.
    void settle(std::size_t requests) {
        // The argument counts every request issued so far, including Connect and TypeSet from a
        // fixture's SetUp. Only at least that many is required, so later reports do not fail it.
        EXPECT_TRUE(waitFor([&] { return done.size() >= requests; }));
    }

    // root is the folder the server serves, so files written here are the remote side; local holds
    // the client's files.
    TempDir root;
    TempDir local;
    std::unique_ptr<ServerProcess> server;
    std::string skipReason;
    std::string user;
    std::string password;
    TFtpClient ftp;
    std::vector<Done> done;
    // Counts OnSessionClosed calls; a QUIT or an abort from the event loop each add one.
    int sessionClosed = 0;
    std::string trace; // shown when a wait fails
};

class FtpControlTest : public RealFtpTest, public testing::TestWithParam<Server> {
protected:
    // Each test runs once per Server value. SetUp starts the server and wires the client but does
    // not connect, so every test issues its own Connect, and the first entry in done belongs to
    // it.
    void SetUp() override {
        startServer(GetParam());
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
    }
};

// Each step checks the effect on disk under root, because root is the server's folder.
TEST_P(FtpControlTest, SingleCommandsAndQuit) {
    std::filesystem::create_directory(root.file("sub"));
    // vsftpd works as its own system user: the folder must be writable for it.
    std::filesystem::permissions(root.file("sub"), std::filesystem::perms::all);
    writeFile(root.file("sub/old.ulb"), "x");
    writeFile(root.file("sub/gone.ulb"), "y");

    ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
    EXPECT_TRUE(ftp.Connected());
    ftp.HostDirName = "sub";
    EXPECT_TRUE(ftp.Cwd()) << ftp.ErrorMessage();
    ftp.HostDirName = "missing";
    EXPECT_FALSE(ftp.Cwd());
    // A Cwd to a missing folder fails with the reply code in RequestError. ErrorMessage starts
    // with the server's reply line, so its first four characters are the code and a space.
    EXPECT_EQ(ftp.RequestError(), 550);
    EXPECT_EQ(ftp.ErrorMessage().substr(0, 4), "550 ");
    EXPECT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    ftp.HostFileName = "gone.ulb";
    EXPECT_TRUE(ftp.Dele()) << ftp.ErrorMessage();
    EXPECT_FALSE(std::filesystem::exists(root.file("sub/gone.ulb")));
    ftp.HostFileName = "old.ulb";
    ftp.LocalFileName = "new.ulb";
    // Ren takes the new name from LocalFileName, as the check for sub/new.ulb on the server side
    // shows.
    EXPECT_TRUE(ftp.Ren()) << ftp.ErrorMessage();
    EXPECT_TRUE(std::filesystem::exists(root.file("sub/new.ulb")));
    ftp.HostFileName = "not-there.ulb";
    EXPECT_FALSE(ftp.Dele());
    EXPECT_EQ(ftp.ErrorMessage().substr(0, 4), "550 ");

    ftp.QuitAsync();
    // QuitAsync returns before its reply arrives. Eight reports are the seven blocking calls plus
    // the quit.
    ASSERT_TRUE(waitFor([&] { return done.size() == 8; }));
    // Reports come in call order. A refused request carries the server's reply code as err, here
    // 550 for the missing folder and the missing file.
    EXPECT_EQ(done, (std::vector<Done>{{TFtpRequest::ftpConnectAsync, 0},
                                       {TFtpRequest::ftpCwdAsync, 0},
                                       {TFtpRequest::ftpCwdAsync, 550},
                                       {TFtpRequest::ftpTypeSetAsync, 0},
                                       {TFtpRequest::ftpDeleAsync, 0},
                                       {TFtpRequest::ftpRenAsync, 0},
                                       {TFtpRequest::ftpDeleAsync, 550},
                                       {TFtpRequest::ftpQuitAsync, 0}}));
    // 221 is the reply that closes the control connection. After it the session closes once and
    // the client returns to ftpReady.
    EXPECT_EQ(ftp.ReplyCode(), 221);
    EXPECT_FALSE(ftp.Connected());
    EXPECT_EQ(sessionClosed, 1);
    EXPECT_EQ(ftp.State(), vaultry::TFtpState::ftpReady);
    // The object connects again after a quit.
    EXPECT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
}

TEST_P(FtpControlTest, WrongPasswordGivesTheServersLine) {
    // Overrides the server's real password that startServer set.
    ftp.PassWord = "wrong";
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.RequestError(), 530);
    EXPECT_EQ(ftp.ErrorMessage().substr(0, 4), "530 ");
    // Only the connect has been issued, so one report is enough.
    settle(1);
    EXPECT_EQ(done[0], (Done{TFtpRequest::ftpConnectAsync, 530}));
}

TEST_P(FtpControlTest, BlockingRequestFromInsideOnRequestDone) {
    std::filesystem::create_directory(root.file("inner"));
    bool cwdResult = false;
    bool cwdRan = false;
    ftp.HostDirName = "inner";
    // Replaces the fixture's handler, so this lambda has to record into done itself.
    ftp.OnRequestDone = [&](TFtpClient& sender, TFtpRequest rq, int err) {
        done.push_back({rq, err});
        if (rq == TFtpRequest::ftpConnectAsync && err == 0) {
            // A blocking call made from inside the completion handler of ConnectAsync. Its own
            // completion is appended as the second entry in done.
            cwdResult = sender.Cwd();
            cwdRan = true;
        }
    };
    ftp.ConnectAsync();
    // The connect's completion comes after ConnectAsync has returned, so the test waits for the
    // handler to have run.
    ASSERT_TRUE(waitFor([&] { return cwdRan; }));
    EXPECT_TRUE(cwdResult) << ftp.ErrorMessage();
    ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
    EXPECT_EQ(done[1], (Done{TFtpRequest::ftpCwdAsync, 0}));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpControlTest, testing::Values(Server::Py, Server::Vs),
                         [](const auto& row) {
                             // Gives test names such as
                             // Servers/FtpControlTest.SingleCommandsAndQuit/vsftpd.
                             return row.param == Server::Py ? "pyftpdlib" : "vsftpd";
                         });

TEST(FtpConnect, RefusedPortGivesTheSocketText) {
    TFtpClient ftp;
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(freeLoopbackPort());
    ftp.UserName = "u";
    ftp.PassWord = "p";
    std::vector<Done> done;
    ftp.OnRequestDone = [&](TFtpClient&, TFtpRequest rq, int err) { done.push_back({rq, err}); };
    EXPECT_FALSE(ftp.Connect());
    // A refused socket connection is reported as reply code 500 with the socket's text. The
    // completion's err carries the socket error number 10061 instead, as the check of done shows.
    EXPECT_EQ(ftp.ErrorMessage(), "500 Connection refused (Winsock error #10061)");
    EXPECT_EQ(ftp.ReplyLine(), ftp.ErrorMessage());
    EXPECT_EQ(ftp.RequestError(), 500);
    ASSERT_TRUE(waitFor([&] { return !done.empty(); }));
    EXPECT_EQ(done, (std::vector<Done>{{TFtpRequest::ftpConnectAsync, 10061}}));
    EXPECT_FALSE(ftp.Connected());
}

TEST(FtpConnect, EmptyHostNameIsRefusedByTheSocketLayer) {
    TFtpClient ftp;
    // With an empty HostName the async call throws SocketException. The blocking Connect turns the
    // same failure into false with the DNS text, and the state stays ftpReady.
    EXPECT_THROW(ftp.ConnectAsync(), vaultry::SocketException);
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.ErrorMessage(), "DNS lookup: invalid host name.");
    EXPECT_EQ(ftp.State(), vaultry::TFtpState::ftpReady);
}

TEST(FtpConnect, UsageErrorsAreThrownOrReturnFalse) {
    TFtpClient ftp;
    // On an unconnected client the async form throws FtpException, while the blocking form returns
    // false and sets the text.
    EXPECT_THROW(ftp.TypeSetAsync(), vaultry::FtpException);
    EXPECT_FALSE(ftp.TypeSet());
    EXPECT_EQ(ftp.ErrorMessage(), "FTP component not connected");
    ftp.HostDirName.clear();
    EXPECT_FALSE(ftp.Cwd());
    std::string reported;
    ftp.OnError = [&](TFtpClient&, const std::string& text) { reported = text; };
    // CwdAsync does not throw. It reports "HostDirName empty" through OnError even though the
    // client is unconnected, so the empty-name check comes before the connection check.
    EXPECT_NO_THROW(ftp.CwdAsync());
    EXPECT_EQ(reported, "HostDirName empty");
}

// ---- transfers ----

struct TransferParam {
    Server server;
    // Chooses a PASV data connection when true and an active one when false. The suite runs every
    // server with both.
    bool passive;
};

class FtpTransferTest : public RealFtpTest, public testing::TestWithParam<TransferParam> {
protected:
    void SetUp() override {
        startServer(GetParam().server);
        if (!skipReason.empty()) {
            GTEST_SKIP() << skipReason;
        }
        ftp.Passive = GetParam().passive;
        // SetUp issues Connect and TypeSet, so each test starts with two completions recorded.
        // That is why the tests wait for three after one transfer.
        ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
        ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    }
};

TEST_P(FtpTransferTest, EmptyListingGivesAnEmptyFile) {
    std::filesystem::create_directory(root.file("empty"));
    ftp.HostDirName = "empty";
    ASSERT_TRUE(ftp.Cwd());
    ftp.LocalFileName = local.file("ftpdir.txt");
    writeFile(ftp.LocalFileName, "stale contents");
    // Dir replaces the local file's earlier contents even when the listing is empty, so the stale
    // text must be gone.
    EXPECT_TRUE(ftp.Dir()) << ftp.ErrorMessage();
    EXPECT_TRUE(std::filesystem::exists(ftp.LocalFileName));
    EXPECT_EQ(readFile(ftp.LocalFileName), "");
}

TEST_P(FtpTransferTest, ListingShowsDotFiles) {
    writeFile(root.file(".limit"), "5");
    writeFile(root.file("backup.ulb"), "data");
    ftp.LocalFileName = local.file("ftpdir.txt");
    ASSERT_TRUE(ftp.Dir()) << ftp.ErrorMessage();
    std::string listing = readFile(ftp.LocalFileName);
    // Each name follows a space and ends in CRLF, so the check matches whole listing entries; the
    // file starting with a dot must be listed too.
    EXPECT_NE(listing.find(" .limit\r\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" backup.ulb\r\n"), std::string::npos) << listing;
    settle(3);
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpDirAsync, 0}));
}

TEST_P(FtpTransferTest, MissingRemoteFileLeavesAnEmptyLocalFile) {
    ftp.HostFileName = "nope.ulb";
    ftp.LocalFileName = local.file("nope.ulb");
    // A failed Get still leaves the local file present and empty.
    EXPECT_FALSE(ftp.Get());
    EXPECT_EQ(ftp.RequestError(), 550);
    EXPECT_EQ(ftp.ErrorMessage().substr(0, 4), "550 ");
    EXPECT_TRUE(std::filesystem::exists(ftp.LocalFileName));
    EXPECT_EQ(std::filesystem::file_size(ftp.LocalFileName), 0u);
    // Still in step with the server afterwards.
    EXPECT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
}

TEST_P(FtpTransferTest, UploadOfAnEmptyFile) {
    ftp.LocalFileName = local.file("empty.ulb");
    writeFile(ftp.LocalFileName, "");
    ftp.HostFileName = "empty.ulb";
    EXPECT_TRUE(ftp.Put()) << ftp.ErrorMessage();
    ASSERT_TRUE(std::filesystem::exists(root.file("empty.ulb")));
    EXPECT_EQ(std::filesystem::file_size(root.file("empty.ulb")), 0u);
}

TEST_P(FtpTransferTest, RoundTripOfARandomFile) {
    // 3 MiB plus 777 bytes, so the size is not a whole number of MiB.
    const std::string data = randomBytes(3 * 1024 * 1024 + 777, 42);
    ftp.LocalFileName = local.file("up.ulb");
    writeFile(ftp.LocalFileName, data);
    ftp.HostFileName = "round trip.ulb";
    std::vector<std::int64_t> counts;
    ftp.OnProgress = [&](TFtpClient&, std::int64_t count, bool&) { counts.push_back(count); };
    ftp.PutAsync();
    // Waits for the third completion: Connect, TypeSet, then Put. The generous limit covers a slow
    // machine, and the trace is shown if it runs out.
    ASSERT_TRUE(waitFor([&] { return done.size() == 3; }, std::chrono::seconds(60))) << trace;
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpPutAsync, 0})) << ftp.ErrorMessage();
    EXPECT_TRUE(readFile(root.file("round trip.ulb")) == data);
    ASSERT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // On upload the last report counts every byte sent.
    EXPECT_EQ(counts.back(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(ftp.ByteCount(), static_cast<std::int64_t>(data.size()));

    counts.clear();
    ftp.LocalFileName = local.file("down.ulb");
    EXPECT_TRUE(ftp.Get()) << ftp.ErrorMessage();
    EXPECT_TRUE(readFile(ftp.LocalFileName) == data);
    ASSERT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // On download a report is made before the chunk in hand is added. The last report therefore
    // stays below the size, while ByteCount ends at the full size.
    EXPECT_LT(counts.back(), static_cast<std::int64_t>(data.size())) << "chunk in hand not counted";
    EXPECT_EQ(ftp.ByteCount(), static_cast<std::int64_t>(data.size()));
}

TEST_P(FtpTransferTest, AbortFromOnProgressStopsTheDownload) {
    const std::string data = randomBytes(16UL * 1024 * 1024, 7);
    writeFile(root.file("big.ulb"), data);
    ftp.HostFileName = "big.ulb";
    ftp.LocalFileName = local.file("big.ulb");
    int reports = 0;
    // abort becomes true only on the third report.
    ftp.OnProgress = [&](TFtpClient&, std::int64_t, bool& abort) { abort = ++reports == 3; };
    EXPECT_FALSE(ftp.Get());
    EXPECT_EQ(ftp.RequestError(), 426);
    EXPECT_EQ(reports, 3);
    // What was counted before the abort is on disk, and nothing else.
    std::string partial = readFile(ftp.LocalFileName);
    EXPECT_LT(partial.size(), data.size());
    // The file size equals ByteCount, so no bytes beyond the last counted ones were written.
    EXPECT_EQ(static_cast<std::int64_t>(partial.size()), ftp.ByteCount());
    EXPECT_TRUE(partial == data.substr(0, partial.size()));
    // The session goes on.
    ftp.OnProgress = nullptr;
    // After an abort by the flag the connection stays open and TypeSet works. An abort from the
    // event loop instead closes the session, as the test below shows.
    EXPECT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    EXPECT_TRUE(ftp.Connected());
}

TEST_P(FtpTransferTest, UploadBlocksAreCountedBeforeTheyAreSentAndAbortStopsThem) {
    // Blocks are as large as the socket takes, so a report may stand for many kilobytes; what
    // holds is that each report counts only what went out before it, and that an abort asked
    // for in a report sends nothing more.
    const std::string data = randomBytes(32UL * 1024 * 1024, 11);
    ftp.LocalFileName = local.file("big.ulb");
    writeFile(ftp.LocalFileName, data);
    ftp.HostFileName = "big.ulb";
    struct Case {
        const char* what;
        bool fromEventLoop; // the upload screen's Abort button rather than the report's flag
    };
    // Both cases share one session. The end of each pass reconnects if needed and sets the type
    // again, so the second case starts like the first.
    for (const Case& c : {Case{"abort flag", false}, Case{"Abort() from the loop", true}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::int64_t> counts;
        ftp.OnProgress = [&](TFtpClient& sender, std::int64_t count, bool& abort) {
            counts.push_back(count);
            if (counts.size() == 3 && c.fromEventLoop)
                QTimer::singleShot(0, &sender, [&sender] { sender.Abort(); });
            abort = counts.size() == 3 && !c.fromEventLoop;
        };
        EXPECT_FALSE(ftp.Put());
        EXPECT_EQ(ftp.RequestError(), 426) << trace;
        ASSERT_GE(counts.size(), 3u);
        EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
        // The first report comes before any block is sent.
        EXPECT_EQ(counts.front(), 0);
        if (!c.fromEventLoop) {
            // With the flag, the third report is the last one, and ByteCount equals it: nothing
            // counted after it went out.
            EXPECT_EQ(counts.size(), 3u);
            EXPECT_EQ(ftp.ByteCount(), counts.back()) << "the block in hand was not sent";
        }
        EXPECT_LT(ftp.ByteCount(), static_cast<std::int64_t>(data.size()));
        // Whatever reached the server is the start of the file and no more than was counted.
        ASSERT_TRUE(waitFor([&] {
            return !std::filesystem::exists(root.file("big.ulb")) ||
                   std::filesystem::file_size(root.file("big.ulb")) <=
                       static_cast<std::uintmax_t>(ftp.ByteCount());
        }));
        if (std::filesystem::exists(root.file("big.ulb"))) {
            const std::string sent = readFile(root.file("big.ulb"));
            EXPECT_TRUE(sent == data.substr(0, sent.size()));
        }
        ftp.OnProgress = nullptr;
        // An abort from the event loop can end the session, so the next pass may need a new
        // connection.
        if (!ftp.Connected()) {
            ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
        }
        ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    }
}

TEST_P(FtpTransferTest, AbortFromTheEventLoopDuringADownload) {
    // The restore screen's Abort button: a click handled while Get() keeps the loop turning.
    const std::string data = randomBytes(16UL * 1024 * 1024, 9);
    writeFile(root.file("big.ulb"), data);
    ftp.HostFileName = "big.ulb";
    ftp.LocalFileName = local.file("big.ulb");
    bool clicked = false;
    ftp.OnProgress = [&](TFtpClient& sender, std::int64_t, bool&) {
        if (!clicked) {
            clicked = true;
            QTimer::singleShot(0, &sender, [&sender] { sender.Abort(); });
        }
    };
    EXPECT_FALSE(ftp.Get());
    EXPECT_EQ(ftp.RequestError(), 426);
    EXPECT_EQ(ftp.ErrorMessage(), "426 Operation aborted.");
    // An abort from the event loop ends the whole session: the client disconnects and
    // OnSessionClosed runs once.
    EXPECT_FALSE(ftp.Connected());
    EXPECT_EQ(sessionClosed, 1);
    EXPECT_LT(std::filesystem::file_size(ftp.LocalFileName), data.size());
    // The Get completion can arrive after Get has returned, so the test waits until the last entry
    // is Get's.
    ASSERT_TRUE(
        waitFor([&] { return !done.empty() && done.back().rq == TFtpRequest::ftpGetAsync; }));
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpGetAsync, 426}));
    ftp.OnProgress = nullptr;
    EXPECT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpTransferTest,
    testing::Values(TransferParam{Server::Py, true}, TransferParam{Server::Py, false},
                    TransferParam{Server::Vs, true}, TransferParam{Server::Vs, false}),
    [](const auto& row) {
        // Gives names such as vsftpd_active or pyftpdlib_passive.
        return std::string(row.param.server == Server::Py ? "pyftpdlib" : "vsftpd") +
               (row.param.passive ? "_passive" : "_active");
    });

// ---- the bandwidth cap ----

class FtpCapTest : public FtpTransferTest {
protected:
    // Runs one blocking transfer and gives its duration in seconds.
    template <typename Call> double timed(Call call) {
        // A steady clock keeps changes to the wall clock out of the measured duration.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(call()) << ftp.ErrorMessage() << "\n" << trace;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// 2 MiB at 1 MiB/s each way: no faster than the cap allows (a lower bound only, since a busy
// machine may always be slower), and byte for byte the same.
TEST_P(FtpCapTest, TransfersKeepToTheCapBothWays) {
    const std::string data = randomBytes(2UL * 1024 * 1024, 5);
    ftp.LocalFileName = local.file("up.ulb");
    writeFile(ftp.LocalFileName, data);
    ftp.HostFileName = "capped.ulb";
    // At 1048576 bytes a second, 2 MiB ideally takes 2 s. The 1.5 s bound sits below that, leaving
    // slack while still catching a transfer that ignores the cap.
    ftp.MaxRate = 1024L * 1024;
    std::vector<std::int64_t> counts;
    ftp.OnProgress = [&](TFtpClient&, std::int64_t count, bool&) { counts.push_back(count); };

    EXPECT_GE(timed([&] { return ftp.Put(); }), 1.5);
    EXPECT_TRUE(readFile(root.file("capped.ulb")) == data);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));

    counts.clear();
    ftp.LocalFileName = local.file("down.ulb");
    EXPECT_GE(timed([&] { return ftp.Get(); }), 1.5);
    EXPECT_TRUE(readFile(ftp.LocalFileName) == data);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));

    // Abort while the data socket is held back; the next transfer, uncapped, reads again.
    bool clicked = false;
    ftp.OnProgress = [&clicked](TFtpClient& sender, std::int64_t count, bool&) {
        // Posts the abort only once bytes have been counted, and only once, so it meets the
        // transfer while the cap is holding it back.
        if (count > 0 && !clicked) {
            clicked = true;
            QTimer::singleShot(0, &sender, [&sender] { sender.Abort(); });
        }
    };
    EXPECT_FALSE(ftp.Get());
    EXPECT_EQ(ftp.RequestError(), 426);
    ftp.OnProgress = nullptr;
    // A MaxRate of 0 runs the next transfer without a cap.
    ftp.MaxRate = 0;
    // The abort from the event loop closed the session, so Connect and TypeSet are needed again
    // before the next Get.
    ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
    ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    EXPECT_TRUE(ftp.Get()) << ftp.ErrorMessage();
    EXPECT_TRUE(readFile(ftp.LocalFileName) == data);
}

// A cap so slow that one block takes longer than the request's time-out: the wait for the
// bucket is ours, not the server's silence, and must not end the request.
TEST_P(FtpCapTest, WaitingForTheCapIsNoSilence) {
    const std::string data = randomBytes(4096, 6);
    ftp.LocalFileName = local.file("slow.ulb");
    writeFile(ftp.LocalFileName, data);
    ftp.HostFileName = "slow.ulb";
    ftp.Timeout = 1;
    // 4096 bytes at 2048 bytes a second take about 2 s, longer than the 1 s time-out. Waiting on
    // the cap must therefore not count as server silence.
    ftp.MaxRate = 2048;
    EXPECT_GE(timed([&] { return ftp.Put(); }), 1.5);
    EXPECT_TRUE(readFile(root.file("slow.ulb")) == data);
    ftp.LocalFileName = local.file("slow back.ulb");
    EXPECT_GE(timed([&] { return ftp.Get(); }), 1.5);
    EXPECT_TRUE(readFile(ftp.LocalFileName) == data);
}

// Only pyftpdlib in passive mode runs the cap tests.
INSTANTIATE_TEST_SUITE_P(Servers, FtpCapTest, testing::Values(TransferParam{Server::Py, true}),
                         [](const auto&) { return std::string("pyftpdlib_passive"); });

// ---- a real server's reply of several lines ----

// The passive port announced in a traced "< 227 ... (h1,h2,h3,h4,p1,p2)" line, or 0.
int passivePort(const std::string& traceLine) {
    const auto open = traceLine.find('(');
    // rfind with position 0 matches only at the start of the line, so only traced 227 replies are
    // read.
    if (traceLine.rfind("< 227", 0) != 0 || open == std::string::npos) {
        return 0;
    }
    unsigned h[4], p1 = 0, p2 = 0;
    // Parsing starts at the parenthesis and needs all six numbers; any fewer gives 0.
    if (std::sscanf(traceLine.c_str() + open, "(%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p1,
                    &p2) != 6) {
        return 0;
    }
    // The port is p1 times 256 plus p2. For example, (127,0,0,1,195,80) gives 195*256+80 = 50000.
    return static_cast<int>(p1 * 256 + p2);
}

// pure-ftpd answers an upload whose data connection was reset with a reply of several lines
// ("451-Error during read from data connection" / "451-Transfer aborted" / "451 0.015 seconds
// (measured here), 79.88 Mbytes per second"); the message is what its first line says.
TEST(FtpPureFtpd, AnUploadCutByAResetIsToldByTheFirstLineOfTheReply) {
    TempDir root;
    TempDir local;
    PureFtpServer server(root.path(), false);
    if (!server.skipReason().empty()) {
        GTEST_SKIP() << server.skipReason();
    }
    ASSERT_TRUE(server.running()) << server.error();
    TFtpClient ftp;
    ftp.HostName = "127.0.0.1";
    ftp.Port = std::to_string(server.port());
    ftp.UserName = PureFtpServer::kUser;
    ftp.PassWord = PureFtpServer::kPassword;
    ftp.Passive = true;
    ftp.Timeout = 30;
    int dataPort = 0;
    std::string trace;
    ftp.OnDisplay = [&](TFtpClient&, const std::string& msg) {
        trace += msg + "\n";
        // Keeps the last announced passive port; lines that are not 227 replies leave it
        // unchanged.
        dataPort = passivePort(msg) != 0 ? passivePort(msg) : dataPort;
    };
    ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
    ASSERT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    ftp.LocalFileName = local.file("big.ulb");
    writeFile(ftp.LocalFileName, std::string(16UL * 1024 * 1024, 'b'));
    ftp.HostFileName = "big.ulb";
    int cut = -1;
    ftp.OnProgress = [&](TFtpClient&, std::int64_t count, bool&) {
        // Cuts at most once, after at least 1 MiB is counted and a passive port is known.
        if (cut < 0 && count >= 1024L * 1024 && dataPort != 0) {
            // A reset on the data connection, as a broken link gives one: the kernel drops
            // the connection to the server's passive port (only loopback, only this one).
            const std::string command =
                "ss -K dst 127.0.0.1 dport = :" + std::to_string(dataPort) + " >/dev/null 2>&1";
            // system gives 0 when the command succeeds; cut stays -1 if no cut was tried.
            cut = std::system(command.c_str());
        }
    };
    const bool ok = ftp.Put();
    // If the cut failed or the upload still succeeded, there was no reset to judge, so the test is
    // skipped.
    if (cut != 0 || ok) {
        GTEST_SKIP() << "this kernel cannot cut a connection with ss -K";
    }
    EXPECT_EQ(ftp.RequestError(), 451) << trace;
    // The first line depends on where the reset met the server ("Error during read from data
    // connection", or "Transfer aborted" at once); the statistics line is never it.
    const auto first = trace.find("< 451-");
    ASSERT_NE(first, std::string::npos) << trace;
    // Skips the six characters of "< 451-" and takes the text up to the end of that traced line,
    // the reply's first line.
    const std::string firstText = trace.substr(first + 6, trace.find('\n', first) - first - 6);
    EXPECT_EQ(ftp.ErrorMessage(), "451 " + firstText) << trace;
    // The statistics line of the reply must not leak into the message.
    EXPECT_EQ(ftp.ErrorMessage().find("measured here"), std::string::npos) << trace;
}

} // namespace
