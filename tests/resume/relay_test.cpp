// The fault relay against real servers, driven by curl: each fault happens exactly where it
// was armed, and each server's answer to it is what the resume tests build on.
#include "resume/curl_run.h"
#include "resume/relayed_server.h"
#include "support/any_ftp_server.h"
#include "support/fault_relay.h"
#include "support/ftp_control_watch.h"
#include "tls/tls_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testing_support {
// Rows name their server in test names and failure messages.
void PrintTo(FtpServerKind kind, std::ostream* out) {
    *out << ftpServerName(kind);
}
} // namespace testing_support

using namespace testing_support;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr std::uint64_t kMiB = 1024UL * 1024;

// The first final reply the server gave after the client's `verb` command, as it passed the
// relay ("" when none came within the wait).
std::string finalReplyTo(const FaultRelay& relay, const std::string& verb) {
    std::string reply;
    relay.waitFor(
        [&](const RelaySnapshot& shot) {
            bool sent = false;
            for (const RelayLine& line : shot.transcript) {
                if (line.fromClient && line.text.rfind(verb, 0) == 0)
                    sent = true;
                else if (sent && !line.fromClient && line.text.size() > 3 && line.text[0] != '1' &&
                         line.text[3] == ' ') {
                    reply = line.text;
                    return true;
                }
            }
            return false;
        },
        5s);
    return reply;
}

const RelayConnection* dataOf(const RelaySnapshot& shot, const std::string& verb) {
    for (const RelayConnection& c : shot.connections) {
        if (c.kind == RelayKind::Data && c.command.rfind(verb, 0) == 0)
            return &c;
    }
    return nullptr;
}

struct UploadCutRow {
    FtpServerKind server;
    RelayAction action;
    const char* reply; // the code of the server's answer to the cut STOR
};

std::ostream& operator<<(std::ostream& out, const UploadCutRow& row) {
    return out << ftpServerName(row.server) << " " << relayActionName(row.action);
}

class UploadCut : public testing::TestWithParam<UploadCutRow> {};

// A STOR cut at 1 MiB: exactly 1 MiB passes, the server keeps at most that as a prefix (exactly
// that after a clean close) and its SIZE says what it kept. Its answer is the row's: a reset
// is 426 or 451, except on pyftpdlib, which takes it for the end of the upload.
TEST_P(UploadCut, PassesExactlyTheArmedBytes) {
    const UploadCutRow& row = GetParam();
    RelayedServer s;
    if (!s.start(row.server)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string content = randomBytes(3 * kMiB + 123, 21);
    writeFile(s.local.file("up.bin"), content);
    s.relay->arm(RelayFault::onData(row.action, RelayDirection::Up, kMiB).of("STOR"));

    const CurlResult curl = runCurl({"-T", s.local.file("up.bin"), s.url("up.bin")});
    const std::string reply = finalReplyTo(*s.relay, "STOR");
    EXPECT_EQ(reply.substr(0, 3), row.reply) << reply;
    if (row.reply[0] == '4') {
        EXPECT_NE(curl.exitCode, 0) << curl.verbose;
    }
    const RelaySnapshot shot = s.relay->snapshot();
    const RelayConnection* data = dataOf(shot, "STOR");
    ASSERT_NE(data, nullptr) << curl.verbose;
    EXPECT_EQ(data->up, kMiB);
    EXPECT_EQ(data->fault, relayActionName(row.action));
    const std::string held = readFile(s.root.file("up.bin"));
    EXPECT_EQ(held, content.substr(0, held.size()));
    if (row.action == RelayAction::Reset) {
        EXPECT_LE(held.size(), kMiB);
    } else {
        EXPECT_EQ(held.size(), kMiB);
    }
    EXPECT_EQ(s.serverSize("up.bin"), static_cast<long long>(held.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, UploadCut,
    testing::Values(UploadCutRow{FtpServerKind::Vsftpd, RelayAction::Reset, "426"},
                    UploadCutRow{FtpServerKind::Vsftpd, RelayAction::Close, "226"},
                    UploadCutRow{FtpServerKind::Proftpd, RelayAction::Reset, "426"},
                    UploadCutRow{FtpServerKind::Proftpd, RelayAction::Close, "226"},
                    UploadCutRow{FtpServerKind::PureFtpd, RelayAction::Reset, "451"},
                    UploadCutRow{FtpServerKind::PureFtpd, RelayAction::Close, "226"},
                    UploadCutRow{FtpServerKind::Pyftpdlib, RelayAction::Reset, "226"},
                    UploadCutRow{FtpServerKind::Pyftpdlib, RelayAction::Close, "226"}),
    [](const auto& row) {
        std::string name =
            std::string(ftpServerName(row.param.server)) + "_" + relayActionName(row.param.action);
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

struct DownloadFaultRow {
    FtpServerKind server;
    RelayAction action;
};

std::ostream& operator<<(std::ostream& out, const DownloadFaultRow& row) {
    return out << ftpServerName(row.server) << " " << relayActionName(row.action);
}

class DownloadFault : public testing::TestWithParam<DownloadFaultRow> {};

// A RETR hit at 1 MiB: exactly 1 MiB passes down. After a reset the client holds at most that;
// after a clean close exactly that, while the server finished as if all had gone; a stall
// keeps the connection open, passing nothing more, until the client gives up.
TEST_P(DownloadFault, PassesExactlyTheArmedBytes) {
    RelayedServer s;
    if (!s.start(GetParam().server)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const RelayAction action = GetParam().action;
    const std::string content = randomBytes(3 * kMiB + 45, 22);
    writeFile(s.root.file("down.bin"), content);
    s.relay->arm(RelayFault::onData(action, RelayDirection::Down, kMiB).of("RETR"));

    std::vector<std::string> args{"-o", s.local.file("down.bin"), s.url("down.bin")};
    if (action == RelayAction::Stall)
        args.insert(args.begin(), {"--max-time", "8"});
    const CurlResult curl = runCurl(args);
    const std::string reply = action == RelayAction::Close ? finalReplyTo(*s.relay, "RETR") : "";
    const RelaySnapshot shot = s.relay->snapshot();
    const RelayConnection* data = dataOf(shot, "RETR");
    ASSERT_NE(data, nullptr) << curl.verbose;
    EXPECT_EQ(data->down, kMiB);
    EXPECT_EQ(data->fault, relayActionName(action));
    const std::string got = readFile(s.local.file("down.bin"));
    EXPECT_EQ(got, content.substr(0, got.size()));
    switch (action) {
    case RelayAction::Reset:
        EXPECT_NE(curl.exitCode, 0);
        EXPECT_LE(got.size(), kMiB);
        break;
    case RelayAction::Close:
        EXPECT_EQ(got.size(), kMiB);
        EXPECT_EQ(reply.substr(0, 3), "226") << reply;
        break;
    default:
        EXPECT_EQ(curl.exitCode, 28) << curl.verbose; // it gave up waiting
        EXPECT_EQ(got.size(), kMiB);
        EXPECT_EQ(data->closedAt, -1) << "a stalled connection stays open";
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DownloadFault,
    testing::Values(DownloadFaultRow{FtpServerKind::PureFtpd, RelayAction::Reset},
                    DownloadFaultRow{FtpServerKind::Pyftpdlib, RelayAction::Close},
                    DownloadFaultRow{FtpServerKind::Proftpd, RelayAction::Close},
                    DownloadFaultRow{FtpServerKind::Vsftpd, RelayAction::Stall}),
    [](const auto& row) {
        std::string name =
            std::string(ftpServerName(row.param.server)) + "_" + relayActionName(row.param.action);
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

struct ControlFaultRow {
    const char* name;
    FtpServerKind server;
    RelayFault fault;
    bool dataWhole; // every byte of the upload passed the relay
};

std::ostream& operator<<(std::ostream& out, const ControlFaultRow& row) {
    return out << row.name;
}

class ControlFault : public testing::TestWithParam<ControlFaultRow> {};

// A fault on the control connection of an upload, fired by the data connection or by a
// command: it hits the control connection only, exactly when armed, and the client is left
// without its final reply.
TEST_P(ControlFault, HitsTheControlConnectionWhenArmed) {
    const ControlFaultRow& row = GetParam();
    RelayedServer s;
    if (!s.start(row.server)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string content = randomBytes(2 * kMiB + 7, 23);
    writeFile(s.local.file("up.bin"), content);
    s.relay->arm(row.fault);

    // Long enough for a slow login on a busy machine; a client left without its reply waits it
    // out.
    const CurlResult curl = runCurl({"-m", "10", "-T", s.local.file("up.bin"), s.url("up.bin")});
    EXPECT_NE(curl.exitCode, 0) << curl.verbose;
    const auto replies = curl.replies();
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                            [](const std::string& r) { return r.rfind("226", 0) == 0; }),
              0);
    const RelaySnapshot shot = s.relay->snapshot();
    ASSERT_EQ(shot.fired.size(), 1u);
    const RelayConnection& control =
        shot.connections[static_cast<std::size_t>(shot.fired[0].hit - 1)];
    EXPECT_EQ(control.kind, RelayKind::Control);
    EXPECT_EQ(control.fault, relayActionName(row.fault.action));
    const RelayConnection* data = dataOf(shot, "STOR");
    if (row.fault.afterCommand.empty()) {
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->fault, "");
        EXPECT_EQ(shot.fired[0].up, row.fault.atEnd ? content.size() : row.fault.atByte);
    } else {
        EXPECT_EQ(shot.commands().back().rfind(row.fault.afterCommand, 0), 0u);
    }
    if (row.dataWhole) {
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->up, content.size());
    }
    const std::string held = readFile(s.root.file("up.bin"));
    EXPECT_EQ(held, content.substr(0, held.size()));
    if (row.fault.action == RelayAction::Blackhole) {
        EXPECT_EQ(curl.exitCode, 28) << "a blackhole leaves the client to time out";
        EXPECT_EQ(control.closedAt, -1);
        // The server never learnt of it: the upload ended cleanly on its side.
        EXPECT_EQ(held.size(), content.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ControlFault,
    testing::Values(
        ControlFaultRow{
            "BlackholeMidUpload", FtpServerKind::Vsftpd,
            RelayFault::onControlDuringData(RelayAction::Blackhole, RelayDirection::Up, kMiB)
                .of("STOR"),
            true},
        ControlFaultRow{
            "BlackholeAfterLastByte", FtpServerKind::PureFtpd,
            RelayFault::onControlAtDataEnd(RelayAction::Blackhole, RelayDirection::Up).of("STOR"),
            true},
        ControlFaultRow{
            "ResetAfterLastByte", FtpServerKind::Proftpd,
            RelayFault::onControlAtDataEnd(RelayAction::Reset, RelayDirection::Up).of("STOR"),
            true},
        ControlFaultRow{"ResetAfterStorCommand", FtpServerKind::Pyftpdlib,
                        RelayFault::afterControlCommand(RelayAction::Reset, "STOR"), false}),
    [](const auto& row) { return std::string(row.param.name); });

struct SelectorRow {
    const char* name;
    RelayFault fault;
    bool resumeSecond; // the second download asks for the rest from byte 1000 (REST 1000)
    int hit;           // the one data connection the fault must hit, counted from 1
};

std::ostream& operator<<(std::ostream& out, const SelectorRow& row) {
    return out << row.name;
}

class FaultSelector : public testing::TestWithParam<SelectorRow> {};

// A listing and a download in one session, then a second download: the fault hits the one
// data connection it selects, by its transfer, its order or a REST before it; the others pass
// whole.
TEST_P(FaultSelector, HitsOnlyTheSelectedDataConnection) {
    const SelectorRow& row = GetParam();
    RelayedServer s;
    if (!s.start(FtpServerKind::Pyftpdlib)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string content = randomBytes(300000, 24);
    writeFile(s.root.file("f.bin"), content);
    s.relay->arm(row.fault);

    runCurl(
        {s.url(""), "-o", s.local.file("list.txt"), s.url("f.bin"), "-o", s.local.file("one.bin")});
    std::vector<std::string> second{"-o", s.local.file("two.bin"), s.url("f.bin")};
    if (row.resumeSecond)
        second.insert(second.begin(), {"-C", "1000"});
    runCurl(second);

    const RelaySnapshot shot = s.relay->snapshot();
    ASSERT_EQ(shot.fired.size(), 1u);
    const auto data = shot.ofKind(RelayKind::Data);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].command.substr(0, 4), "LIST");
    EXPECT_EQ(data[1].command, "RETR f.bin");
    EXPECT_EQ(data[0].control, data[1].control) << "one session";
    EXPECT_NE(data[1].control, data[2].control);
    EXPECT_EQ(data[2].rest, row.resumeSecond ? 1000 : -1);
    for (const RelayConnection& c : data) {
        const bool hit = c.index == row.hit;
        EXPECT_EQ(c.id == shot.fired[0].hit, hit) << c.command;
        EXPECT_EQ(c.fault, hit ? "reset" : "") << c.command;
        if (hit) {
            EXPECT_EQ(c.down, row.fault.atByte);
        } else if (c.command.rfind("RETR", 0) == 0) {
            EXPECT_EQ(c.down, content.size() - static_cast<std::size_t>(c.rest > 0 ? c.rest : 0))
                << c.command;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FaultSelector,
    testing::Values(
        SelectorRow{"ByTransfer",
                    RelayFault::onData(RelayAction::Reset, RelayDirection::Down, 1000).of("RETR"),
                    false, 2},
        SelectorRow{"ByOrder",
                    RelayFault::onData(RelayAction::Reset, RelayDirection::Down, 10).nthOfKind(3),
                    false, 3},
        SelectorRow{"AfterRest",
                    [] {
                        RelayFault f =
                            RelayFault::onData(RelayAction::Reset, RelayDirection::Down, 5000);
                        f.afterRest = true;
                        return f;
                    }(),
                    true, 3}),
    [](const auto& row) { return std::string(row.param.name); });

// A stalled download holds its bytes and keeps its connection until released, and then
// finishes whole; act() hits a chosen connection at a moment the test picks.
TEST(FaultRelay, StallHoldsUntilReleasedAndActHitsNow) {
    RelayedServer s;
    if (!s.start(FtpServerKind::Vsftpd)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string content = randomBytes(2 * kMiB, 25);
    writeFile(s.root.file("f.bin"), content);
    s.relay->arm(RelayFault::onData(RelayAction::Stall, RelayDirection::Down, 100000).of("RETR"));

    CurlResult first;
    std::thread curl([&] { first = runCurl({"-o", s.local.file("one.bin"), s.url("f.bin")}); });
    const auto stalled = [](const RelaySnapshot& shot) { return shot.fired.size() == 1; };
    ASSERT_TRUE(s.relay->waitFor(stalled, 10s));
    // Nothing more passes while it is stalled.
    EXPECT_FALSE(s.relay->waitFor(
        [](const RelaySnapshot& shot) {
            return shot.bytes(RelayKind::Data, RelayDirection::Down) > 100000;
        },
        300ms));
    s.relay->release();
    curl.join();
    EXPECT_EQ(first.exitCode, 0) << first.verbose;
    EXPECT_EQ(readFile(s.local.file("one.bin")), content);

    // Now a stall from the start, ended by a reset of the data connection from the test.
    s.relay->arm(RelayFault::onData(RelayAction::Stall, RelayDirection::Down, 0).of("RETR"));
    CurlResult second;
    curl = std::thread([&] { second = runCurl({"-o", s.local.file("two.bin"), s.url("f.bin")}); });
    ASSERT_TRUE(
        s.relay->waitFor([](const RelaySnapshot& shot) { return shot.fired.size() == 2; }, 10s));
    EXPECT_TRUE(s.relay->act(RelayAction::Reset, s.relay->snapshot().fired[1].hit));
    curl.join();
    EXPECT_NE(second.exitCode, 0);
    EXPECT_LT(second.seconds, 10);
    EXPECT_FALSE(s.relay->act(RelayAction::Reset, s.relay->snapshot().fired[1].hit))
        << "the connection is gone";
}

// 0 when a connection to the relay's `port` is accepted, else why not (errno).
int connectError(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, FaultRelay::kAddress, &sa.sin_addr);
    const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Refusing: connects to the control port and the passive ports fail for the period, and work
// again after it.
TEST(FaultRelay, RefusesNewConnectionsForAPeriod) {
    RelayedServer s;
    if (!s.start(FtpServerKind::Pyftpdlib)) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    ASSERT_EQ(connectError(s.relay->port()), 0);
    const auto started = std::chrono::steady_clock::now();
    s.relay->refuseFor(1500ms);
    EXPECT_EQ(connectError(s.relay->port()), ECONNREFUSED);
    EXPECT_EQ(connectError(s.server->pasvLow()), ECONNREFUSED);
    EXPECT_EQ(runCurl({s.url("")}).exitCode, 7) << "curl: could not connect";
    while (connectError(s.relay->port()) != 0 && std::chrono::steady_clock::now() - started < 5s)
        std::this_thread::sleep_for(20ms);
    const double refused =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(refused, 1.45);
    EXPECT_LE(refused, 3.5);
    EXPECT_EQ(runCurl({s.url("")}).exitCode, 0);
}

// Over FTPS the relay cannot read the commands: faults are armed by order and byte count, and
// the server's own log tells what was asked. The first download passes whole, the second is
// cut at exactly the armed byte.
TEST(FaultRelay, ArmsByOrderAndBytesOverTls) {
    TestCerts certs;
    ASSERT_TRUE(certs.ok());
    RelayedServer s;
    if (!s.start(FtpServerKind::Vsftpd, vsftpdTlsConf(certs))) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string content = randomBytes(kMiB, 26);
    writeFile(s.root.file("f.bin"), content);
    s.relay->arm(RelayFault::onData(RelayAction::Reset, RelayDirection::Down, 200000).nthOfKind(2));
    const std::vector<std::string> tls{"--ssl-reqd", "--cacert", certs.ca()};

    auto args = tls;
    args.insert(args.end(), {"-o", s.local.file("one.bin"), s.url("f.bin")});
    const CurlResult first = runCurl(args);
    EXPECT_EQ(first.exitCode, 0) << first.verbose;
    EXPECT_EQ(readFile(s.local.file("one.bin")), content);
    args = tls;
    args.insert(args.end(), {"-o", s.local.file("two.bin"), s.url("f.bin")});
    const CurlResult second = runCurl(args);
    EXPECT_NE(second.exitCode, 0);

    const RelaySnapshot shot = s.relay->snapshot();
    const auto data = shot.ofKind(RelayKind::Data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].command, "") << "TLS: the transfer cannot be read";
    const auto controls = shot.ofKind(RelayKind::Control);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(data[0].control, controls[0].id);
    EXPECT_EQ(data[1].control, controls[1].id) << "the latest control connection";
    EXPECT_GT(data[0].down, content.size());
    EXPECT_EQ(data[1].down, 200000u);
    EXPECT_EQ(data[1].fault, "reset");
    const auto commands = shot.commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "RETR f.bin"), commands.end());
    EXPECT_EQ(FtpControlWatch::verbOf(commands.back()), "AUTH");
    const std::string log = s.server->commandLog();
    EXPECT_NE(log.find("\"RETR f.bin\""), std::string::npos) << log;
}

class ServerRecords : public testing::TestWithParam<FtpServerKind> {};

// Every server passes data through the relay byte for byte on its announced passive ports,
// and what it was asked shows in the relay's transcript and (pure-ftpd aside) its own log.
TEST_P(ServerRecords, RelayAndServerLogShowTheCommands) {
    RelayedServer s;
    if (!s.start(GetParam())) {
        if (!s.skip.empty())
            GTEST_SKIP() << s.skip;
        return;
    }
    const std::string content = randomBytes(200000, 27);
    writeFile(s.root.file("f.bin"), content);
    const CurlResult curl = runCurl({"-C", "1000", "-o", s.local.file("f.bin"), s.url("f.bin")});
    ASSERT_EQ(curl.exitCode, 0) << curl.verbose;
    EXPECT_EQ(readFile(s.local.file("f.bin")), content.substr(1000));

    const RelaySnapshot shot = s.relay->snapshot();
    const auto commands = shot.commands();
    for (const std::string& expected : {"USER " + s.server->user(), "PASS " + s.server->password(),
                                        "REST 1000"s, "RETR f.bin"s}) {
        EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end())
            << expected;
    }
    const auto data = shot.ofKind(RelayKind::Data);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_GE(data[0].port, s.server->pasvLow());
    EXPECT_LE(data[0].port, s.server->pasvHigh());
    EXPECT_EQ(data[0].rest, 1000);
    EXPECT_EQ(data[0].down, content.size() - 1000);
    EXPECT_GT(data[0].closedAt, data[0].openedAt);
    const std::string log = s.server->commandLog();
    if (GetParam() == FtpServerKind::PureFtpd) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find("REST 1000"), std::string::npos) << log;
        EXPECT_NE(log.find("RETR f.bin"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRecords,
                         testing::Values(FtpServerKind::Vsftpd, FtpServerKind::Proftpd,
                                         FtpServerKind::PureFtpd, FtpServerKind::Pyftpdlib),
                         [](const auto& row) {
                             std::string name = ftpServerName(row.param);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

} // namespace
