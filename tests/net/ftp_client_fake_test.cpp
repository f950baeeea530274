// The FTP control connection against a scripted server: banners, login paths, time-outs,
// drops and odd lines.
#include "base/clock.h"
#include "ftp_fake_fixture.h"

#include <atomic>

namespace {

using namespace ftp_fake;

// ---- banner and login ----

struct LoginCase {
    // The name becomes the test's suffix through the name generator at the end of the
    // instantiation.
    const char* name;
    // Sent as is, so it carries its own CR LF line ends and may hold several lines, including free
    // text between them.
    std::string banner;
    // Maps a command verb to the reply the fake server gives it; a reply may itself hold several
    // lines.
    std::map<std::string, std::string> replies;
    // Copied into ftp.Account; empty means no account, which the pass_332_without_an_account row
    // turns into Account empty!.
    std::string account;
    bool ok;
    // Every line the client sent, in order, with the fixture's user u and password p. Rows that
    // fail early list fewer lines or none.
    std::vector<std::string> commands;
    // Checked only when ok is false.
    std::string errorMessage;
};

class FtpLoginTest : public FakeFtpTest, public testing::WithParamInterface<LoginCase> {};

// Whether login succeeds or fails, the connect request completes exactly once and the scripted
// server records no failure.
TEST_P(FtpLoginTest, ConnectFollowsTheServersAnswers) {
    const LoginCase& c = GetParam();
    FakeFtpServer server([&](FakeFtpSession& s) { serveVerbs(s, c.banner, c.replies); });
    useServer(server);
    ftp.Account = c.account;
    EXPECT_EQ(ftp.Connect(), c.ok) << ftp.ErrorMessage();
    if (c.ok) {
        EXPECT_TRUE(ftp.Connected());
    } else {
        EXPECT_EQ(ftp.ErrorMessage(), c.errorMessage);
    }
    EXPECT_EQ(completions(TFtpRequest::ftpConnectAsync), 1);
    EXPECT_EQ(server.commands(), c.commands);
    EXPECT_EQ(server.failure(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpLoginTest,
    testing::Values(
        LoginCase{"multi_line_banner",
                  "220-Welcome\r\n220-second line\r\nfree text\r\n220 Ready\r\n",
                  {{"USER", "331 Password"}, {"PASS", "230 In"}},
                  "",
                  true,
                  {"USER u", "PASS p"},
                  ""},
        LoginCase{"banner_421", "421 Too many users\r\n", {}, "", false, {}, "421 Too many users"},
        LoginCase{"user_230_needs_no_password",
                  "220 Ready\r\n",
                  {{"USER", "230 Welcome, no password needed"}},
                  "",
                  true,
                  {"USER u"},
                  ""},
        LoginCase{"user_230_with_an_account",
                  "220 Ready\r\n",
                  {{"USER", "230 Welcome"}, {"ACCT", "202 Not needed"}},
                  "acc",
                  true,
                  {"USER u", "ACCT acc"},
                  ""},
        LoginCase{"pass_332_asks_for_the_account",
                  "220 Ready\r\n",
                  {{"USER", "331 Password"}, {"PASS", "332 Account?"}, {"ACCT", "230 In"}},
                  "acc",
                  true,
                  {"USER u", "PASS p", "ACCT acc"},
                  ""},
        LoginCase{"pass_332_without_an_account",
                  "220 Ready\r\n",
                  {{"USER", "331 Password"}, {"PASS", "332 Account?"}},
                  "",
                  false,
                  {"USER u", "PASS p"},
                  "Account empty!"},
        LoginCase{"wrong_password",
                  "220 Ready\r\n",
                  {{"USER", "331 Password"}, {"PASS", "530 Login incorrect."}},
                  "",
                  false,
                  {"USER u", "PASS p"},
                  "530 Login incorrect."},
        // Replies of several lines are told by their first line, not by statistics at the end.
        LoginCase{"banner_421_of_several_lines",
                  "421-Too many users\r\n421 0.000 seconds (measured here)\r\n",
                  {},
                  "",
                  false,
                  {},
                  "421 Too many users"},
        LoginCase{
            "wrong_password_of_several_lines",
            "220 Ready\r\n",
            {{"USER", "331 Password"},
             {"PASS", "530-Login authentication failed\r\n530 0.002 seconds (measured here)"}},
            "",
            false,
            {"USER u", "PASS p"},
            "530 Login authentication failed"}),
    [](const auto& row) { return std::string(row.param.name); });

// A 421 banner fails Connect with request error 421, and the client then closes the control
// connection itself. The script records whether that close arrived.
TEST_F(FakeFtpTest, Banner421ClosesTheConnection) {
    std::atomic<bool> closedByClient{false};
    FakeFtpServer server([&](FakeFtpSession& s) {
        s.reply("421 Service not available");
        closedByClient = s.waitClientClose();
    });
    useServer(server);
    EXPECT_FALSE(ftp.Connect());
    EXPECT_EQ(ftp.RequestError(), 421);
    // Once the script has run to its end, closedByClient holds its final value.
    ASSERT_TRUE(waitFor([&] { return server.finished(); }));
    EXPECT_TRUE(closedByClient);
    EXPECT_FALSE(ftp.Connected());
}

// ---- time-out, drops, odd lines ----

TEST_F(FakeFtpTest, SilentServerTimesOutAndBothConnectionsAreDropped) {
    // The script sets these while the test waits on them, hence atomic.
    std::atomic<bool> controlClosed{false}, dataClosed{false};
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("PASV");
        s.reply(s.passiveReply());
        s.expect("RETR big.ulb");
        s.acceptData();
        s.reply("150 Opening data connection");
        // ...and not another word.
        dataClosed = s.waitDataClose(8000);
        controlClosed = s.waitClientClose(8000);
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    // Set after connecting, so only the transfer is limited. The elapsed-time checks treat it as
    // one second: at least 1000 ms and under 3500 ms.
    ftp.Timeout = 1;
    ftp.HostFileName = "big.ulb";
    ftp.LocalFileName = local.file("big.ulb");
    long long start = vaultry::tickCountMs();
    EXPECT_FALSE(ftp.Get());
    long long elapsed = vaultry::tickCountMs() - start;
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 3500);
    // A time-out reports 426 both in the message and the reply code, and the client disconnects,
    // closing both the data and the control connection.
    EXPECT_EQ(ftp.ErrorMessage(), "426 Timeout");
    EXPECT_EQ(ftp.ReplyCode(), 426);
    EXPECT_FALSE(ftp.Connected());
    ASSERT_TRUE(waitFor([&] { return server.finished(); }));
    EXPECT_TRUE(dataClosed);
    EXPECT_TRUE(controlClosed);
    EXPECT_EQ(completions(TFtpRequest::ftpGetAsync), 1);
    EXPECT_NE(done.back().err, 0);
}

// Six 1000-byte blocks with a pause after each. With 300 ms pauses the transfer takes over 1.8 s,
// more than the one-second limit, yet succeeds because no single silence lasts a second. With 2500
// ms pauses the first silence fails it.
TEST_F(FakeFtpTest, TimeoutCountsSilenceNotTotalTime) {
    struct Case {
        int gapMs;
        bool ok;
    };
    for (Case c : {Case{300, true}, Case{2500, false}}) {
        SCOPED_TRACE(c.gapMs);
        FakeFtpServer server([&](FakeFtpSession& s) {
            login(s);
            s.expect("PASV");
            s.reply(s.passiveReply());
            s.expect("RETR slow.ulb");
            s.acceptData();
            s.reply("150 Opening data connection");
            for (int i = 0; i < 6; ++i) {
                s.sendData(std::string(1000, static_cast<char>('a' + i)));
                s.pause(c.gapMs);
            }
            s.closeData();
            s.reply("226 Done");
        });
        TFtpClient& client = ftp;
        useServer(server);
        ASSERT_TRUE(client.Connect());
        client.Timeout = 1;
        client.HostFileName = "slow.ulb";
        client.LocalFileName = local.file("slow.ulb");
        EXPECT_EQ(client.Get(), c.ok) << client.ErrorMessage();
        if (c.ok) {
            EXPECT_EQ(readFile(client.LocalFileName).size(), 6000u);
        } else {
            EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
        }
        // Abort and the restored Timeout of 15 reset the client before the next case connects
        // again.
        client.Abort();
        client.Timeout = 15;
    }
}

// The server sends one whole continuation line and half of another, then closes. The pending CWD
// fails with 500 and the connection-closed message, the session-closed handler runs once, and the
// request completes once with 500.
TEST_F(FakeFtpTest, ServerDropsTheConnectionInTheMiddleOfAReply) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("CWD dir");
        s.send("250-First line of a long reply\r\n250-and then");
        s.closeControl();
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.HostDirName = "dir";
    EXPECT_FALSE(ftp.Cwd());
    EXPECT_EQ(ftp.ErrorMessage(), "500 Control connection closed.");
    EXPECT_FALSE(ftp.Connected());
    EXPECT_EQ(sessionClosed, 1);
    EXPECT_EQ(completions(TFtpRequest::ftpCwdAsync), 1);
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpCwdAsync, 500}));
    // QUIT on a closed connection ends at once, without error.
    ftp.QuitAsync();
    EXPECT_EQ(completions(TFtpRequest::ftpQuitAsync), 1);
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpQuitAsync, 0}));
}

// A reply line of 10004 characters is cut to at most 4095 and still counts as a 250 success. The
// rest of it is skipped, so the next reply is read as TYPE's own.
TEST_F(FakeFtpTest, OverLongReplyLineIsCutAndTheClientStaysInStep) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("CWD dir");
        s.reply("250 " + std::string(10000, 'x'));
        s.expect("TYPE I");
        s.reply("200 Type set to I");
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.HostDirName = "dir";
    EXPECT_TRUE(ftp.Cwd()) << ftp.ErrorMessage();
    EXPECT_LE(ftp.ReplyLine().size(), 4095u);
    EXPECT_TRUE(ftp.TypeSet()) << ftp.ErrorMessage();
    EXPECT_EQ(ftp.ReplyLine(), "200 Type set to I");
    EXPECT_EQ(server.failure(), "");
}

// Each bad name is refused by Cwd without being sent, as the server's command list shows; the
// first two would put DELE y on a line of its own. A plain name afterwards still works.
TEST_F(FakeFtpTest, LineBreaksInAnArgumentAreNeverSent) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("CWD ok");
        s.reply("250 OK");
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    for (const std::string& bad :
         {std::string("x\r\nDELE y"), std::string("x\nDELE y"), std::string("x\0y", 3)}) {
        ftp.HostDirName = bad;
        EXPECT_FALSE(ftp.Cwd());
        EXPECT_NE(ftp.ErrorMessage().find("line break or NUL"), std::string::npos);
    }
    ftp.HostDirName = "ok";
    EXPECT_TRUE(ftp.Cwd()) << ftp.ErrorMessage();
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER u", "PASS p", "CWD ok"}));
}

// ---- when the caller sees a request's completion ----

// A caller acts on what OnRequestDone recorded (the storage client's error boxes, "online")
// right after the call: a blocking call and Abort hand it over before they return, and the
// queued delivery that follows must not run it a second time.
TEST_F(FakeFtpTest, BlockingCallAndAbortDeliverTheCompletionBeforeReturningAndOnce) {
    // The server refuses the first CWD and never answers the second.
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("CWD refused");
        s.reply("550 No such directory");
        s.expect("CWD slow");
        s.waitClientClose(8000); // never answered: the caller aborts
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    // By the time Connect returns, its completion is already recorded, with code 0.
    EXPECT_EQ(done, (std::vector<Done>{{TFtpRequest::ftpConnectAsync, 0}}));

    ftp.HostDirName = "refused";
    EXPECT_FALSE(ftp.Cwd());
    ASSERT_EQ(done.size(), 2u) << "the failed call returned before its completion ran";
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpCwdAsync, 550}));

    ftp.HostDirName = "slow";
    // CwdAsync returns at once. Waiting for the trace line makes sure the command has gone out
    // before Abort.
    ftp.CwdAsync();
    ASSERT_TRUE(waitFor([&] { return traced("> CWD slow"); }));
    EXPECT_EQ(done.size(), 2u);
    ftp.Abort();
    // Abort delivers the ended request's completion, with 426, before it returns.
    ASSERT_EQ(done.size(), 3u) << "Abort returned before the ended request's completion ran";
    EXPECT_EQ(done.back(), (Done{TFtpRequest::ftpCwdAsync, 426}));
    EXPECT_TRUE(ftp.AbortRequested());

    // One completion for the connect and two for the CWDs, so neither blocking call nor Abort had
    // its completion counted twice.
    EXPECT_EQ(completions(TFtpRequest::ftpConnectAsync), 1);
    EXPECT_EQ(completions(TFtpRequest::ftpCwdAsync), 2);
}

} // namespace
