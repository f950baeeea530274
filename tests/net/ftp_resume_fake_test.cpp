// Resuming against a scripted server: the replies and faults a real server does not give.
#include "ftp_fake_fixture.h"

#include "support/small_disk.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <limits>

namespace {

using namespace ftp_fake;

// SIZE succeeds only on a 213 reply whose text is all digits and fits an int64. Otherwise
// FileSize() is -1: a malformed 213 gives error 500, and a server refusal keeps its own code, 550.
// 9223372036854775808 is one past the int64 maximum and is rejected.
TEST_F(FakeFtpTest, SizeIsReadFromDigitsOnlyOrNotAtAll) {
    struct Row {
        const char* reply;
        int error;
        std::int64_t size;
    };
    const Row rows[] = {
        {"213 1234567890123", 0, 1234567890123},
        {"213 0", 0, 0},
        {"213 9223372036854775807", 0, std::numeric_limits<std::int64_t>::max()},
        {"213 12abc", 500, -1},
        {"213 99999999999999999999", 500, -1},
        {"213 9223372036854775808", 500, -1},
        {"213 -5", 500, -1},
        {"213 ", 500, -1},
        {"213 1 2", 500, -1},
        {"550 No such file", 550, -1},
    };
    // The script answers the SIZE commands in row order, so the client loop below must walk the
    // rows in the same order.
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        for (const Row& row : rows) {
            s.expect("SIZE part.ulb");
            s.reply(row.reply);
        }
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.HostFileName = "part.ulb";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        EXPECT_EQ(ftp.Size(), row.error == 0);
        EXPECT_EQ(ftp.RequestError(), row.error);
        EXPECT_EQ(ftp.FileSize(), row.size);
        // For a failure, the error message quotes the reply that caused it.
        if (row.error != 0) {
            EXPECT_NE(ftp.ErrorMessage().find(row.reply), std::string::npos) << ftp.ErrorMessage();
        }
    }
    // An empty failure() means the script got every command it expected, in order.
    EXPECT_EQ(server.failure(), "");
}

// What goes out for a resumed and a fresh download, in passive and active mode, and where the
// local file stands after.
TEST_F(FakeFtpTest, RestGoesRightBeforeRetrAndOnlyWhenResuming) {
    const std::string whole = randomBytes(100000, 3);
    for (const bool passive : {true, false}) {
        // RestartAt 0 is a fresh download; 40000 resumes part way.
        for (const std::int64_t at : {std::int64_t{0}, std::int64_t{40000}}) {
            SCOPED_TRACE(std::string(passive ? "passive" : "active") + " from " +
                         std::to_string(at));
            std::string portCommand;
            FakeFtpServer server([&](FakeFtpSession& s) {
                login(s);
                if (passive) {
                    s.expect("PASV");
                    s.reply(s.passiveReply());
                } else {
                    // expect() returns the PORT line as received, which connectData() needs later
                    // to reach the client's listening port.
                    portCommand = s.expect("PORT ");
                    s.reply("200 PORT ok");
                }
                if (at > 0) {
                    s.expect("REST " + std::to_string(at));
                    s.reply("350 Restarting");
                }
                s.expect("RETR part.ulb");
                if (passive) {
                    s.acceptData();
                } else {
                    s.connectData(portCommand);
                }
                s.reply("150 Opening");
                // Only the bytes from the restart position on go over the data connection.
                s.sendData(whole.substr(static_cast<std::size_t>(at)));
                s.closeData();
                s.reply("226 Done");
            });
            useServer(server);
            ftp.Passive = passive;
            ASSERT_TRUE(ftp.Connect());
            ftp.HostFileName = "part.ulb";
            ftp.LocalFileName = local.file("part.ulb");
            // A tail past the restart position is cut off, never kept.
            writeFile(ftp.LocalFileName, whole.substr(0, static_cast<std::size_t>(at)) + "stale");
            ftp.RestartAt = at;
            std::vector<std::int64_t> counts;
            ftp.OnProgress = [&](TFtpClient&, std::int64_t count, bool&) {
                counts.push_back(count);
            };
            EXPECT_TRUE(ftp.Get()) << ftp.ErrorMessage();
            EXPECT_TRUE(readFile(ftp.LocalFileName) == whole);
            ASSERT_FALSE(counts.empty());
            // Progress counts start at the restart position, and ByteCount() is the whole file.
            // For at 40000, BytesMoved() is 100000 - 40000 = 60000.
            EXPECT_EQ(counts.front(), at);
            EXPECT_EQ(ftp.ByteCount(), static_cast<std::int64_t>(whole.size()));
            EXPECT_EQ(ftp.BytesMoved(), static_cast<std::int64_t>(whole.size()) - at);
            // REST is sent after PASV or PORT and right before RETR, and only when RestartAt is
            // above zero.
            std::vector<std::string> sent{"USER u", "PASS p", passive ? "PASV" : portCommand};
            if (at > 0) {
                sent.push_back("REST " + std::to_string(at));
            }
            sent.push_back("RETR part.ulb");
            EXPECT_EQ(server.commands(), sent);
            EXPECT_EQ(server.failure(), "");
            // Ends the session, so the next round connects to its own new server.
            ftp.Abort();
        }
    }
}

// A refused REST is the server's word; a local file that cannot be resumed is ours. Neither
// sends the transfer command, and the local file stays as it was. A REST the server took
// without its transfer is reset (REST 0) before the next fresh one, or that would start there.
TEST_F(FakeFtpTest, ARefusedRestAndAShortLocalFileEndTheRequestBeforeTheTransfer) {
    // restRefused rows test a REST that the server refuses. localFailure rows give a 50-byte local
    // file for a restart at 100, which the client refuses after the server has accepted REST.
    struct Row {
        const char* name;
        bool upload;
        const char* restReply;
        std::size_t localSize;
        bool restRefused;
        bool localFailure;
    };
    const Row rows[] = {
        {"download, REST refused", false, "502 Command not implemented", 200, true, false},
        {"upload, REST refused", true, "501 Bad argument", 200, true, false},
        {"download, local file short", false, "350 Restarting", 50, false, true},
        {"upload, local file short", true, "350 Restarting", 50, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFtpServer server([&](FakeFtpSession& s) {
            login(s);
            s.expect("PASV");
            s.reply(s.passiveReply());
            s.expect("REST 100");
            s.reply(row.restReply);
            s.expect("TYPE I");
            s.reply("200 OK");
            // Only here did the server accept REST 100. The next fresh transfer must send REST 0
            // first, then its transfer command, which the script refuses with 550.
            if (!row.restRefused) {
                // The server still holds position 100: the next fresh transfer resets it first.
                s.expect("PASV");
                s.reply(s.passiveReply());
                s.expect("REST 0");
                s.reply("350 Restarting at 0");
                s.expect(row.upload ? "STOR part.ulb" : "RETR part.ulb");
                s.reply("550 Not now");
            }
        });
        useServer(server);
        ASSERT_TRUE(ftp.Connect());
        ftp.HostFileName = "part.ulb";
        ftp.LocalFileName = local.file("part.ulb");
        const std::string before(row.localSize, 'p');
        writeFile(ftp.LocalFileName, before);
        ftp.RestartAt = 100;
        EXPECT_FALSE(row.upload ? ftp.Put() : ftp.Get());
        // For a refused REST, ErrorMessage() is the server's reply as it stands. For a short local
        // file it is the client's own message.
        EXPECT_EQ(ftp.RestRefused(), row.restRefused);
        EXPECT_EQ(ftp.LocalFailure(), row.localFailure);
        if (row.restRefused) {
            EXPECT_EQ(ftp.ErrorMessage(), row.restReply);
        } else {
            EXPECT_EQ(ftp.ErrorMessage().rfind("Unable to resume local file ", 0), 0u)
                << ftp.ErrorMessage();
        }
        // The local file keeps its length and bytes: nothing is cut or written when the request
        // ends before the transfer.
        EXPECT_EQ(readFile(ftp.LocalFileName), before);
        EXPECT_TRUE(ftp.TypeSet()) << "still in step with the server";
        // Both flags read false here again, although they were just true in their rows.
        EXPECT_FALSE(ftp.RestRefused());
        EXPECT_FALSE(ftp.LocalFailure());
        if (!row.restRefused) {
            // A fresh request with RestartAt 0 goes through the script's REST 0 and then fails on
            // the scripted 550.
            ftp.RestartAt = 0;
            EXPECT_FALSE(row.upload ? ftp.Put() : ftp.Get());
            EXPECT_EQ(ftp.ErrorMessage(), "550 Not now");
        }
        EXPECT_EQ(server.failure(), "");
        ftp.Abort();
    }
}

// The disk fills during a download: we drop the data connection, and the server's 426 about it
// must not hide why.
TEST_F(FakeFtpTest, AFullDiskWinsOverTheServers426) {
    // A 1 MiB disk is filled until 64 KiB are left, and 512 KiB are then sent, so a local write
    // must fail. The test is skipped where such a disk cannot be made.
    SmallDisk disk(1024UL * 1024);
    if (!disk.skipReason().empty()) {
        GTEST_SKIP() << disk.skipReason();
    }
    ASSERT_TRUE(disk.fillLeaving(64UL * 1024));
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("PASV");
        s.reply(s.passiveReply());
        s.expect("RETR big.ulb");
        s.acceptData();
        s.reply("150 Opening");
        s.sendData(std::string(512UL * 1024, 'b'));
        // The server waits until the client drops the data connection, then sends its 426 about
        // it.
        s.waitDataClose();
        s.reply("426 Connection closed; transfer aborted.");
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    ftp.HostFileName = "big.ulb";
    ftp.LocalFileName = disk.file("big.ulb");
    EXPECT_FALSE(ftp.Get());
    EXPECT_TRUE(ftp.LocalFailure());
    EXPECT_FALSE(ftp.RestRefused());
    // RequestError() takes the server's 426, but the message starts with the client's own "426
    // Error writing local file" and the file name, so the disk fault is what gets reported.
    EXPECT_EQ(ftp.RequestError(), 426);
    EXPECT_EQ(ftp.ErrorMessage().rfind("426 Error writing local file " + ftp.LocalFileName, 0), 0u)
        << ftp.ErrorMessage();
    EXPECT_EQ(server.failure(), "");
}

// The descriptor of our end of a connection to 127.0.0.1:port, found among the open ones.
int connectionTo(int port) {
    // Linux only: every open descriptor of this process is listed under /proc/self/fd.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        // "." and ".." turn into 0 here; fd > 2 skips them along with the standard streams.
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // getpeername() fails on anything that is not a connected socket, so only sockets whose
        // peer is on the given port match; the last match found is returned.
        if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            found = fd;
        }
    }
    ::closedir(fds);
    return found;
}

TEST_F(FakeFtpTest, TheControlConnectionKeepsItselfAlive) {
    FakeFtpServer server([&](FakeFtpSession& s) {
        login(s);
        s.expect("QUIT");
        s.reply("221 Bye");
    });
    useServer(server);
    ASSERT_TRUE(ftp.Connect());
    const int fd = connectionTo(server.port());
    ASSERT_GE(fd, 0);
    struct Row {
        int level;
        int option;
        int value;
    };
    // The keepalive settings the control socket must have: keepalive on, 60 s idle before the
    // first probe, 10 s between probes and 6 probes.
    for (const Row row : {Row{SOL_SOCKET, SO_KEEPALIVE, 1}, Row{IPPROTO_TCP, TCP_KEEPIDLE, 60},
                          Row{IPPROTO_TCP, TCP_KEEPINTVL, 10}, Row{IPPROTO_TCP, TCP_KEEPCNT, 6}}) {
        int value = 0;
        socklen_t len = sizeof value;
        ASSERT_EQ(::getsockopt(fd, row.level, row.option, &value, &len), 0);
        EXPECT_EQ(value, row.value) << "option " << row.option;
    }
    // The session ends through the script's QUIT and 221.
    EXPECT_TRUE(ftp.Quit());
}

} // namespace
