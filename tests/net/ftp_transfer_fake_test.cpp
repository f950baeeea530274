// FTP transfers against a scripted server, for the faults a real server does not produce.
#include "ftp_fake_fixture.h"

#include <QTimer>

#include <atomic>
#include <functional>
#include <type_traits>

namespace {

using namespace ftp_fake;

// The 226 reply and the close of the data connection come 200 ms apart, in both orders. In either
// order the listing must be written completely and the Dir request must complete exactly once.
TEST_F(FakeFtpTest, FinalReplyAndDataCloseInEitherOrderEndTheRequestOnce) {
    for (bool replyFirst : {true, false}) {
        SCOPED_TRACE(replyFirst ? "226 first" : "close first");
        done.clear();
        FakeFtpServer server([&](FakeFtpSession& s) {
            login(s);
            s.expect("PASV");
            s.reply(s.passiveReply());
            s.expect("LIST");
            s.acceptData();
            s.reply("150 Here it comes");
            s.sendData("line one\r\nline two\r\n");
            if (replyFirst) {
                s.reply("226 Done");
                s.pause(200);
                s.closeData();
            } else {
                s.closeData();
                s.pause(200);
                s.reply("226 Done");
            }
        });
        useServer(server);
        ASSERT_TRUE(ftp.Connect());
        ftp.LocalFileName = local.file("ftpdir.txt");
        EXPECT_TRUE(ftp.Dir()) << ftp.ErrorMessage();
        EXPECT_EQ(readFile(ftp.LocalFileName), "line one\r\nline two\r\n");
        // A count of two would mean that both the reply and the data close ended the request.
        EXPECT_EQ(completions(TFtpRequest::ftpDirAsync), 1);
        ftp.Abort();
    }
}

// ok tells whether Dir() should succeed with the reply that this case sends.
struct PassiveCase {
    const char* name;
    // Turns the proper "227 ... (127,0,0,1,p1,p2)" line into the one the server sends.
    std::string (*reply)(const std::string& proper);
    // ok is false for a passive reply the client must refuse before it sends LIST.
    bool ok;
};

// Replaces the first "127,0,0,1" (9 characters) in the proper reply, leaving the port numbers
// after it unchanged.
std::string replaceAddress(const std::string& proper, const std::string& with) {
    std::string r = proper;
    r.replace(r.find("127,0,0,1"), 9, with);
    return r;
}

class FtpPassiveReplyTest : public FakeFtpTest, public testing::WithParamInterface<PassiveCase> {};

TEST_P(FtpPassiveReplyTest, OnlyASoundReplyOpensADataConnection) {
    const PassiveCase& c = GetParam();
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("PASV");
        s.reply(c.reply(s.passiveReply()));
        std::string next = s.command();
        if (next == "LIST") {
            s.acceptData();
            s.reply("150 Here it comes");
            s.sendData("x\r\n");
            s.closeData();
            s.reply("226 Done");
            next = s.command();
        }
        if (next == "TYPE I") {
            s.reply("200 OK");
        }
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.LocalFileName = local.file("ftpdir.txt");
    EXPECT_EQ(ftp.Dir(), c.ok) << ftp.ErrorMessage();
    if (c.ok) {
        EXPECT_EQ(readFile(ftp.LocalFileName), "x\r\n");
    } else {
        // A refused reply fails with a 550 that the client makes up, followed by the 227 reply it
        // could not use.
        EXPECT_EQ(ftp.ErrorMessage().rfind("550 Unusable passive mode reply: 227", 0), 0u)
            << ftp.ErrorMessage();
    }
    EXPECT_TRUE(ftp.TypeSet());
    std::vector<std::string> expected{"USER u", "PASS p", "PASV"};
    if (c.ok) {
        expected.push_back("LIST");
    }
    expected.push_back("TYPE I");
    EXPECT_EQ(server.commands(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpPassiveReplyTest,
    testing::Values(
        PassiveCase{"words_before_and_full_stop_after",
                    [](const std::string& p) {
                        // Keeps everything after the "(" of the proper reply, so the numbers stay
                        // right and only the words around them change.
                        return "227 Entering Passive Mode, at your service (" +
                               p.substr(p.find('(') + 1);
                    },
                    true},
        // The address in the reply is read, but the data goes to the server we talk to.
        PassiveCase{"foreign_address_is_not_followed",
                    [](const std::string& p) { return replaceAddress(p, "10,1,2,3"); }, true},
        PassiveCase{"octet_out_of_range",
                    [](const std::string& p) { return replaceAddress(p, "127,0,0,300"); }, false},
        PassiveCase{"port_zero",
                    [](const std::string&) {
                        // The last two numbers give port 0 * 256 + 0 = 0.
                        return std::string("227 Entering Passive Mode (127,0,0,1,0,0).");
                    },
                    false},
        PassiveCase{"five_numbers",
                    [](const std::string&) {
                        return std::string("227 Entering Passive Mode (127,0,0,1,4).");
                    },
                    false},
        PassiveCase{"no_parenthesis",
                    [](const std::string&) {
                        return std::string("227 Entering Passive Mode 127,0,0,1,4,1");
                    },
                    false}),
    [](const auto& row) { return std::string(row.param.name); });

// The server resets the data connection after 64 KiB. With a 426 reply, that code is the error and
// "Failed" is traced. A 226 after the reset still fails the download, with error 10054 and without
// that trace.
TEST_F(FakeFtpTest, DataConnectionDroppedHalfWay) {
    struct Case {
        const char* finalReply;
        int error;
    };
    const std::string half(64UL * 1024, 'h');
    for (Case c : {Case{"426 Connection closed; transfer aborted.", 426},
                   Case{"226 Transfer complete.", 10054}}) {
        SCOPED_TRACE(c.finalReply);
        trace.clear();
        FakeFtpServer server([&](FakeFtpSession& s) {
            login(s);
            s.expect("PASV");
            s.reply(s.passiveReply());
            s.expect("RETR part.ulb");
            s.acceptData();
            s.reply("150 Opening");
            s.sendData(half);
            // The pauses let the client read some data before the reset, and see the reset before
            // the final reply.
            s.pause(100);
            s.resetData();
            s.pause(100);
            s.reply(c.finalReply);
        });
        useServer(server);
        ASSERT_TRUE(ftp.Connect());
        ftp.HostFileName = "part.ulb";
        ftp.LocalFileName = local.file("part.ulb");
        EXPECT_FALSE(ftp.Get());
        EXPECT_EQ(ftp.RequestError(), c.error) << ftp.ErrorMessage();
        EXPECT_FALSE(ftp.ErrorMessage().empty());
        EXPECT_EQ(traced("! RETR/LIST/NLST Failed"), c.error == 426);
        // What arrived stays on disk.
        std::string got = readFile(ftp.LocalFileName);
        // What reached the file is a prefix of what was sent, possibly shorter, since bytes still
        // unread at the reset may be lost.
        EXPECT_LE(got.size(), half.size());
        EXPECT_EQ(got, half.substr(0, got.size()));
        ftp.Abort();
    }
}

// The server resets the data connection while an 8 MiB upload is still going, then claims success
// with 226. Put() must still fail with an error code and a message.
TEST_F(FakeFtpTest, UploadCutShortByTheServerIsNoSuccess) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("PASV");
        s.reply(s.passiveReply());
        // In passive mode the client connects to the data port before it sends STOR, so the script
        // accepts first.
        s.acceptData();
        s.expect("STOR up.ulb");
        s.reply("150 Ok to send data");
        s.pause(50);
        s.resetData();
        s.reply("226 Transfer complete.");
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.LocalFileName = local.file("up.ulb");
    writeFile(ftp.LocalFileName, std::string(8UL * 1024 * 1024, 'u'));
    ftp.HostFileName = "up.ulb";
    EXPECT_FALSE(ftp.Put());
    EXPECT_NE(ftp.RequestError(), 0);
    EXPECT_FALSE(ftp.ErrorMessage().empty());
}

// pure-ftpd ends a failed transfer with a reply of several lines whose last line is statistics;
// the message names what happened, from the first line.
TEST_F(FakeFtpTest, ATransferFailedWithAReplyOfSeveralLinesIsToldByItsFirstLine) {
    const std::string aborted =
        "451-Transfer aborted\r\n451 0.523 seconds (measured here), 236.25 Mbytes per second";
    const struct {
        const char* name;
        bool upload;
        std::function<void(FakeFtpSession&)> afterCommand;
        const char* message;
    } cases[] = {
        {"upload whose data connection was reset", true,
         [&](FakeFtpSession& s) {
             s.reply("150 Accepted data connection");
             s.pause(50);
             s.resetData();
             s.reply(aborted);
         },
         "451 Transfer aborted"},
        {"download cut by the server", false,
         [&](FakeFtpSession& s) {
             s.reply("150 Accepted data connection");
             s.sendData(std::string(10000, 'd'));
             s.closeData();
             s.reply(aborted);
         },
         "451 Transfer aborted"},
        {"download refused", false,
         [](FakeFtpSession& s) {
             s.reply("550-Can't open part.ulb: No such file or directory\r\n"
                     "550 0.000 seconds (measured here), 0.00 bytes per second");
         },
         "550 Can't open part.ulb: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpServer server([&](FakeFtpSession& s) {
            login(s);
            s.expect("PASV");
            s.reply(s.passiveReply());
            s.acceptData();
            s.expect(c.upload ? "STOR part.ulb" : "RETR part.ulb");
            c.afterCommand(s);
            // The script keeps its session open until the client drops it, so nothing ends from
            // the server's side.
            s.waitClientClose();
        });
        useServer(server);
        ASSERT_TRUE(ftp.Connect());
        ftp.HostFileName = "part.ulb";
        ftp.LocalFileName = local.file("part.ulb");
        if (c.upload) {
            writeFile(ftp.LocalFileName, std::string(8UL * 1024 * 1024, 'u'));
        }
        EXPECT_FALSE(c.upload ? ftp.Put() : ftp.Get());
        EXPECT_EQ(ftp.ErrorMessage(), c.message);
        // Both 451 cases and the 550 refusal are told apart here by the first digit of the
        // expected message.
        EXPECT_EQ(ftp.RequestError(), c.message[0] == '4' ? 451 : 550);
        ftp.Abort();
    }
}

// In active mode, a data connection from another address than the server's is closed and traced,
// and the client waits for the right one. Only the right connection's data reaches the file.
TEST_F(FakeFtpTest, ActiveModeRefusesADataConnectionFromAnotherAddress) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        std::string port = s.expect("PORT 127,0,0,1,");
        s.reply("200 PORT command successful");
        s.expect("LIST");
        s.reply("150 Here it comes");
        // The client drops this one as it accepts it: a send on it could meet that reset
        // first (and fail the script), so nothing is sent; nothing of it may reach the file.
        s.connectData(port, "127.0.0.2");
        s.waitDataClose();
        s.connectData(port);
        s.sendData("good\r\n");
        s.closeData();
        s.reply("226 Done");
    });
    useServer(server);
    ftp.Passive = false;
    ASSERT_TRUE(ftp.Connect());
    ftp.LocalFileName = local.file("ftpdir.txt");
    EXPECT_TRUE(ftp.Dir()) << ftp.ErrorMessage();
    EXPECT_EQ(readFile(ftp.LocalFileName), "good\r\n");
    EXPECT_TRUE(traced("! Data connection refused"));
    EXPECT_EQ(server.failure(), "");
}

// The data connection arrives before the 200 reply to PORT, 100 ms ahead of it. The upload must
// still use it and send all 300000 bytes.
TEST_F(FakeFtpTest, ActiveUploadWhenTheServerConnectsRightAfterPort) {
    // pyftpdlib connects back as soon as it gets PORT, before it even answers it.
    const std::string data(300UL * 1000, 'd');
    std::string received;
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        std::string port = s.expect("PORT 127,0,0,1,");
        s.connectData(port);
        s.pause(100);
        s.reply("200 Active data connection established");
        s.expect("STOR up.ulb");
        s.reply("150 Ok to send data");
        received = s.receiveData();
        s.closeData();
        s.reply("226 Transfer complete");
    });
    useServer(server);
    ftp.Passive = false;
    ASSERT_TRUE(ftp.Connect());
    ftp.LocalFileName = local.file("up.ulb");
    writeFile(ftp.LocalFileName, data);
    ftp.HostFileName = "up.ulb";
    EXPECT_TRUE(ftp.Put()) << ftp.ErrorMessage();
    // received is filled by the script, so the comparison waits until the script has run to its
    // end.
    ASSERT_TRUE(waitFor([&] { return server.finished(); }));
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(traced("! Upload Size 300000"));
    EXPECT_TRUE(traced("! 300000 bytes sent in "));
    EXPECT_TRUE(traced("> STOR up.ulb"));
}

TEST_F(FakeFtpTest, DataPortRangeRules) {
    vaultry::TAsyncSocket occupier;
    occupier.LocalAddr = "127.0.0.1";
    occupier.Listen();
    const unsigned busy = occupier.LocalPortNumber();
    std::atomic<bool> sawPort{false};
    std::string portCommand;
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        portCommand = s.expect("PORT");
        sawPort = true;
        s.reply("200 OK");
        s.expect("LIST");
        s.reply("150 Here it comes");
        s.connectData(portCommand);
        s.closeData();
        s.reply("226 Done");
    });
    useServer(server);
    ftp.Passive = false;
    ASSERT_TRUE(ftp.Connect());
    ftp.LocalFileName = local.file("ftpdir.txt");

    // A start above the end is refused before any PORT is sent.
    ftp.DataPortRangeStart = 5001;
    ftp.DataPortRangeEnd = 5000;
    EXPECT_FALSE(ftp.Dir());
    EXPECT_EQ(ftp.ErrorMessage(), "DataPortRangeEnd must be greater than DataPortRangeStart");

    // A start equal to the end is a range of one port. Since that port is busy, no data port can
    // be opened and no PORT goes out.
    ftp.DataPortRangeStart = ftp.DataPortRangeEnd = busy;
    EXPECT_FALSE(ftp.Dir());
    EXPECT_EQ(ftp.ErrorMessage(), "All ports in DataPortRange are in use");
    EXPECT_FALSE(sawPort);

    // A busy port is skipped for the next one of the range.
    ftp.DataPortRangeEnd = busy + 1;
    EXPECT_TRUE(ftp.Dir()) << ftp.ErrorMessage();
    // PORT gives the port as its high and low byte; for example, 5001 = 19 * 256 + 137 would be
    // sent as "19,137".
    EXPECT_EQ(portCommand, "PORT 127,0,0,1," + std::to_string((busy + 1) >> 8) + "," +
                               std::to_string((busy + 1) & 0xff));
}

// The local file lies in a folder that does not exist. For Get and Put alike the client sends PASV
// but never RETR or STOR, and the session ends back in step with a TYPE I.
TEST_F(FakeFtpTest, LocalFileThatCannotBeOpenedEndsTheTransferBeforeItsCommand) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        for (int i = 0; i < 2; ++i) {
            s.expect("PASV");
            s.reply(s.passiveReply());
        }
        s.expect("TYPE I");
        s.reply("200 OK");
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.HostFileName = "x.ulb";
    ftp.LocalFileName = local.file("no-such-folder/x.ulb");
    EXPECT_FALSE(ftp.Get());
    // The message ends with the system's text for the failed open.
    EXPECT_EQ(ftp.ErrorMessage(),
              "Unable to open local file " + ftp.LocalFileName + ": No such file or directory");
    EXPECT_FALSE(ftp.Put());
    // A Put that cannot open its file reports 426.
    EXPECT_EQ(ftp.RequestError(), 426);
    EXPECT_EQ(ftp.ErrorMessage().rfind("Unable to open local file ", 0), 0u);
    EXPECT_TRUE(ftp.TypeSet());
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"USER u", "PASS p", "PASV", "PASV", "TYPE I"}));
}

// Below 5 seconds the time is given in milliseconds without a rate. From 8000 ms on it is given in
// whole seconds with a rate: 20000 bytes in 8 s gives 2500 Bytes/sec.
TEST(FtpTrace, TransferStatistics) {
    struct Case {
        std::int64_t bytes;
        long long ms;
        bool sent;
        const char* text;
    } cases[] = {
        {0, 0, false, "! 0 bytes received in 0 milliseconds"},
        {1000, 4999, true, "! 1000 bytes sent in 4999 milliseconds"},
        {20000, 8000, false, "! 20000 bytes received in 8 seconds (2500 Bytes/sec)"},
        {5000000, 10000, true, "! 5000000 bytes sent in 10 seconds (500000 Bytes/sec)"},
        // Past 4 GiB the figures stay whole.
        {6LL << 30, 20000, false,
         "! 6442450944 bytes received in 20 seconds (322122000 Bytes/sec)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vaultry::ftpTransferStatistics(c.bytes, c.ms, c.sent), c.text);
    }
}

// Compile-time checks that the byte count and the progress callback's count are both std::int64_t,
// so transfers past 4 GiB do not overflow them.
TEST(FtpCounts, TransferCountsAre64Bit) {
    TFtpClient ftp;
    static_assert(std::is_same_v<decltype(ftp.ByteCount()), std::int64_t>);
    using Progress = decltype(ftp.OnProgress);
    static_assert(std::is_same_v<Progress, std::function<void(TFtpClient&, std::int64_t, bool&)>>);
    EXPECT_EQ(ftp.ByteCount(), 0);
}

} // namespace

namespace {

using namespace ftp_fake;

// Any handler may delete the client, the one that runs a transfer included; nothing of the
// client or of its transfer may be touched after that (the sanitizer build sees it if it is),
// and no call posted for them may run.
TEST(FtpClientLifetime, AHandlerMayDeleteTheClientInTheMiddleOfATransfer) {
    using Client = std::unique_ptr<TFtpClient>;
    // 256 KiB: enough for a transfer to report progress with a count above zero before it ends.
    const std::string data(256UL * 1024, 'x');
    const auto download = [&](FakeFtpSession& s) {
        s.reply("150 Here it comes");
        s.sendData(data);
        s.closeData();
        s.reply("226 Done");
    };
    const auto upload = [](FakeFtpSession& s) {
        s.reply("150 Ok to send data");
        s.receiveData();
        s.closeData();
        s.reply("226 Done");
    };
    const struct {
        const char* name;
        bool upload;
        std::function<void(FakeFtpSession&)> afterCommand;
        std::function<void(Client&)> install; // sets the handler that deletes the client
    } cases[] = {
        {"OnProgress during a download", false, download,
         [](Client& c) {
             // c is the test's own unique_ptr, which lives through the wait, so reset() here
             // destroys the client from inside its own callback.
             c->OnProgress = [&c](TFtpClient&, std::int64_t count, bool&) {
                 // The first report, at count 0, comes before any data; the client is deleted only
                 // once bytes have moved.
                 if (count > 0)
                     c.reset();
             };
         }},
        {"OnProgress during an upload", true, upload,
         [](Client& c) {
             c->OnProgress = [&c](TFtpClient&, std::int64_t count, bool&) {
                 if (count > 0)
                     c.reset();
             };
         }},
        {"OnDisplay at the remark that an abort was asked for", false, download,
         [](Client& c) {
             c->OnProgress = [](TFtpClient&, std::int64_t count, bool& abort) {
                 // Asks for an abort once data has moved. The client then displays "! Abort
                 // requested", and that display deletes it.
                 abort = count > 0;
             };
             c->OnDisplay = [&c](TFtpClient&, const std::string& msg) {
                 if (msg == "! Abort requested")
                     c.reset();
             };
         }},
        {"OnDisplay at a download's statistics", false, download,
         [](Client& c) {
             c->OnDisplay = [&c](TFtpClient&, const std::string& msg) {
                 if (msg.find(" bytes received in ") != std::string::npos)
                     c.reset();
             };
         }},
        {"OnDisplay at a refused upload", true,
         [](FakeFtpSession& s) {
             s.reply("150 Ok to send data");
             // The upload is refused after 150, which brings the "! STOR Failed" display.
             s.reply("451 No room");
         },
         [](Client& c) {
             c->OnDisplay = [&c](TFtpClient&, const std::string& msg) {
                 if (msg == "! STOR Failed")
                     c.reset();
             };
         }},
        {"OnSessionClosed when the server hangs up mid-transfer", false,
         [&](FakeFtpSession& s) {
             s.reply("150 Here it comes");
             s.sendData(data);
             // The server drops the control connection in the middle of the download, so
             // OnSessionClosed runs while the transfer is still open.
             s.closeControl();
         },
         [](Client& c) { c->OnSessionClosed = [&c](TFtpClient&, int) { c.reset(); }; }},
        {"OnDisplay at the transfer command", false, download,
         [](Client& c) {
             c->OnDisplay = [&c](TFtpClient&, const std::string& msg) {
                 if (msg == "> RETR x.ulb")
                     c.reset();
             };
         }},
        {"OnDisplay at the server's first reply", false, download,
         [](Client& c) {
             c->OnDisplay = [&c](TFtpClient&, const std::string& msg) {
                 if (msg.rfind("< 150", 0) == 0)
                     c.reset();
             };
         }},
        {"OnStateChange as the transfer ends", false, download,
         [](Client& c) {
             c->OnStateChange = [&c](TFtpClient&, vaultry::TFtpState, vaultry::TFtpState to) {
                 if (to == vaultry::TFtpState::ftpReady)
                     c.reset();
             };
         }},
        {"OnStateChange when the caller aborts", false, download,
         [](Client& c) {
             c->OnProgress = [](TFtpClient& sender, std::int64_t, bool&) {
                 // Abort is posted to run later from the event loop, not inside the progress
                 // callback; sender is the context, so Qt drops the call if the client is gone by
                 // then.
                 QTimer::singleShot(0, &sender, [&sender] { sender.Abort(); });
             };
             c->OnStateChange = [&c](TFtpClient&, vaultry::TFtpState, vaultry::TFtpState to) {
                 if (to == vaultry::TFtpState::ftpAbort)
                     c.reset();
             };
         }},
        {"OnDisplay at the time-out", false,
         [](FakeFtpSession& s) { s.reply("150 Here it comes, one day"); },
         [](Client& c) {
             // With a 1-second time-out and a server that never sends data, the time-out display
             // comes while the transfer waits.
             c->Timeout = 1;
             c->OnDisplay = [&c](TFtpClient&, const std::string& msg) {
                 if (msg.rfind("! Timeout", 0) == 0)
                     c.reset();
             };
         }},
        {"OnRequestDone of the transfer", false, download,
         [](Client& c) {
             c->OnRequestDone = [&c](TFtpClient&, TFtpRequest rq, int) {
                 if (rq == TFtpRequest::ftpGetAsync)
                     c.reset();
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        FakeFtpServer server([&](FakeFtpSession& s) {
            login(s);
            s.expect("PASV");
            s.reply(s.passiveReply());
            s.acceptData();
            s.expect(c.upload ? "STOR x.ulb" : "RETR x.ulb");
            c.afterCommand(s);
            // The session stays open until deleting the client closes its connections.
            s.waitClientClose();
        });
        Client client = std::make_unique<TFtpClient>();
        client->HostName = "127.0.0.1";
        client->Port = std::to_string(server.port());
        client->UserName = "u";
        client->PassWord = "p";
        client->Passive = true;
        ASSERT_TRUE(client->Connect()) << client->ErrorMessage();
        client->HostFileName = "x.ulb";
        client->LocalFileName = local.file("x.ulb");
        if (c.upload) {
            writeFile(client->LocalFileName, data);
        }
        c.install(client);
        // The transfer starts here and runs from the event loop while waitFor waits; each case's
        // handler is meant to end it by deleting the client.
        c.upload ? client->PutAsync() : client->GetAsync();
        // Success means one of the handlers set client to nullptr during the transfer.
        EXPECT_TRUE(waitFor([&] { return client == nullptr; })) << "the handler never ran";
        drainEvents(); // what was posted for the client finds it gone
    }
}

} // namespace
