#include "net/async_socket.h"
#include "net/socket_errors.h"

#include "support/modal_driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testing_support::drainEvents;
using testing_support::waitFor;
using vaultry::SocketException;
using vaultry::TAsyncSocket;
using vaultry::TSocketState;

namespace {

// A listening socket on 127.0.0.1 and a client connected to it, with the server side accepted.
struct SocketPair {
    // The listener accepts onto itself: after Accept the same object is the server end. That is
    // why serverClosed and serverReceived come from the listener's handlers, and why open() waits
    // for its state to become wsConnected.
    TAsyncSocket listener;
    TAsyncSocket client;
    // Each handler pushes its error code, so a vector's size counts how often the event fired, and
    // a 0 entry means success.
    std::vector<int> connected;
    std::vector<int> clientClosed;
    std::vector<int> serverClosed;
    std::string clientReceived;
    std::string serverReceived;

    void open(const std::string& clientLocalAddr = "0.0.0.0") {
        listener.LocalAddr = "127.0.0.1";
        // Port 0 lets the OS choose a free port. LocalPortNumber() reads it back for the client,
        // so no fixed port has to be free.
        listener.LocalPort = "0";
        listener.Listen();
        // Handlers are set after Listen() but before the client connects, so the incoming session
        // finds them in place.
        listener.OnSessionAvailable = [this](int) { ASSERT_TRUE(listener.Accept()); };
        listener.OnSessionClosed = [this](int err) { serverClosed.push_back(err); };
        listener.OnDataAvailable = [this](int) { drain(listener, serverReceived); };
        client.Addr = "127.0.0.1";
        client.Port = std::to_string(listener.LocalPortNumber());
        client.LocalAddr = clientLocalAddr;
        client.OnSessionConnected = [this](int err) { connected.push_back(err); };
        client.OnSessionClosed = [this](int err) { clientClosed.push_back(err); };
        client.OnDataAvailable = [this](int) { drain(client, clientReceived); };
        client.Connect();
        // Waits for both sides: the client's connected event and the listener's switch to
        // wsConnected after its Accept.
        ASSERT_TRUE(waitFor(
            [&] { return !connected.empty() && listener.State() == TSocketState::wsConnected; }));
        // Exactly one connect report, with code 0.
        ASSERT_EQ(connected, std::vector<int>{0});
    }

    static void drain(TAsyncSocket& s, std::string& into) {
        char buf[4096];
        std::int64_t n;
        // Reads until Receive returns zero or less, appending everything available at this event.
        while ((n = s.Receive(buf, sizeof buf)) > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// Fills n bytes from a linear congruential sequence with a fixed seed, keeping the top eight bits
// of each 32-bit state. The same n always gives the same bytes, and a lost, repeated or reordered
// chunk changes the comparison with what arrives.
std::string patternBytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        // Unsigned 32-bit arithmetic wraps modulo 2^32, which the sequence relies on.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace

// Known codes map to their texts, while numbers outside the table, such as 10001 or -1, get the
// fallback text. errno values translate to the table's numbers, for example ECONNREFUSED to 10061,
// whose text is Connection refused.
TEST(SocketErrors, TableTextsAndUnknownNumbers) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {{0, "No Error"},
                 {10035, "Operation would block"},
                 {10048, "Address already in use"},
                 {10061, "Connection refused"},
                 {11004, "No Data"},
                 {10001, "Not a WinSock error"},
                 {-1, "Not a WinSock error"}};
    for (const auto& c : cases) {
        EXPECT_EQ(vaultry::winsockErrorDesc(c.code), c.text) << c.code;
    }
    EXPECT_EQ(vaultry::winsockErrorFromErrno(ECONNREFUSED), 10061);
    EXPECT_EQ(vaultry::winsockErrorFromErrno(EADDRINUSE), 10048);
    EXPECT_EQ(vaultry::winsockErrorFromErrno(EWOULDBLOCK), 10035);
}

// ServicePort takes a service name or a decimal number, and returns -1 for an unknown name, an
// empty string or 65536, one past the largest port. IsDottedAddress wants exactly four decimal
// octets from 0 to 255, with nothing before or after them.
TEST(AsyncSocket, ServiceNamesAndDottedAddresses) {
    EXPECT_EQ(TAsyncSocket::ServicePort("ftp"), 21);
    EXPECT_EQ(TAsyncSocket::ServicePort("http"), 80);
    EXPECT_EQ(TAsyncSocket::ServicePort("2121"), 2121);
    EXPECT_EQ(TAsyncSocket::ServicePort("65536"), -1);
    EXPECT_EQ(TAsyncSocket::ServicePort("gopher"), -1);
    EXPECT_EQ(TAsyncSocket::ServicePort(""), -1);
    EXPECT_TRUE(TAsyncSocket::IsDottedAddress("127.0.0.1"));
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.", "1..3.4", "a.b.c.d", "1.2.3.4 "}) {
        EXPECT_FALSE(TAsyncSocket::IsDottedAddress(bad)) << bad;
    }
}

// An empty name throws at once. A dotted address and a host name both report through
// OnDnsLookupDone only after DnsLookup has returned, and an unresolvable name reports exactly once
// with a nonzero code.
TEST(AsyncSocket, DnsLookupEmptyThrowsDottedAndNamesReportLater) {
    TAsyncSocket s;
    try {
        s.DnsLookup("");
        FAIL() << "no exception";
    } catch (const SocketException& e) {
        EXPECT_STREQ(e.what(), "DNS lookup: invalid host name.");
    }
    std::vector<int> done;
    s.OnDnsLookupDone = [&](int err) { done.push_back(err); };
    s.DnsLookup("127.0.0.1");
    // Even a literal address, which needs no resolver, is reported from the event loop and not
    // from inside DnsLookup.
    EXPECT_TRUE(done.empty()) << "reported from inside the call";
    ASSERT_TRUE(waitFor([&] { return !done.empty(); }));
    EXPECT_EQ(done, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");

    done.clear();
    s.DnsLookup("localhost");
    ASSERT_TRUE(waitFor([&] { return !done.empty(); }));
    EXPECT_EQ(done, std::vector<int>{0});
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");

    done.clear();
    s.DnsLookup("no-such-host.invalid");
    // The .invalid domain never resolves, but the resolver may take a while to say so, hence the
    // 30-second wait.
    ASSERT_TRUE(waitFor([&] { return !done.empty(); }, std::chrono::seconds(30)));
    EXPECT_NE(done[0], 0);
    EXPECT_EQ(done.size(), 1u);
}

// Cancelling before delivery suppresses the report, also for a second lookup on the same socket.
// drainEvents runs anything still queued, so a report that slipped through would make the count
// nonzero.
TEST(AsyncSocket, CancelledLookupNeverReports) {
    TAsyncSocket s;
    int reports = 0;
    s.OnDnsLookupDone = [&](int) { ++reports; };
    s.DnsLookup("127.0.0.1");
    s.CancelDnsLookup();
    s.DnsLookup("localhost");
    s.CancelDnsLookup();
    drainEvents();
    EXPECT_EQ(reports, 0);
}

TEST(AsyncSocket, RefusedPortReportsConnectErrorThenCloseOnce) {
    // Find a port nobody listens on: listen, note the port, close.
    TAsyncSocket probe;
    probe.LocalAddr = "127.0.0.1";
    probe.Listen();
    std::string port = std::to_string(probe.LocalPortNumber());
    probe.Abort();

    TAsyncSocket s;
    s.Addr = "127.0.0.1";
    s.Port = port;
    std::vector<int> connected, closed;
    s.OnSessionConnected = [&](int err) { connected.push_back(err); };
    s.OnSessionClosed = [&](int err) { closed.push_back(err); };
    s.Connect();
    // Connect does not report synchronously. The refusal arrives through the event loop as 10061,
    // followed by a single close event, leaving the socket wsClosed.
    EXPECT_TRUE(connected.empty());
    ASSERT_TRUE(waitFor([&] { return !closed.empty(); }));
    EXPECT_EQ(connected, std::vector<int>{10061});
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(s.State(), TSocketState::wsClosed);
}

// Settings that cannot work throw from Connect itself rather than showing up as a later event: an
// unknown service name, and the udp protocol.
TEST(AsyncSocket, ConnectRefusesBadSettingsWithException) {
    TAsyncSocket s;
    s.Addr = "127.0.0.1";
    s.Port = "no-such-service";
    EXPECT_THROW(s.Connect(), SocketException);
    s.Port = "21";
    s.Proto = "udp";
    EXPECT_THROW(s.Connect(), SocketException);
}

// A second listen on the same address and port fails synchronously with code 10048, the table's
// Address already in use.
TEST(AsyncSocket, PortInUseIs10048) {
    TAsyncSocket a, b;
    a.LocalAddr = b.LocalAddr = "127.0.0.1";
    a.Listen();
    b.LocalPort = std::to_string(a.LocalPortNumber());
    try {
        b.Listen();
        FAIL() << "second listen succeeded";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.Code(), 10048);
    }
}

TEST(AsyncSocket, ExchangeAndAddresses) {
    SocketPair p;
    p.open();
    EXPECT_EQ(p.client.PeerAddress(), "127.0.0.1");
    // Each side's peer port equals the other side's local port.
    EXPECT_EQ(p.client.PeerPortNumber(), p.listener.LocalPortNumber());
    EXPECT_EQ(p.listener.PeerPortNumber(), p.client.LocalPortNumber());
    int sent = 0;
    p.client.OnDataSent = [&](int) { ++sent; };
    p.client.SendStr("hello\r\n");
    // OnDataSent fires only after Send has returned, and once for this short message.
    EXPECT_EQ(sent, 0) << "OnDataSent ran inside Send";
    ASSERT_TRUE(waitFor([&] { return p.serverReceived == "hello\r\n" && sent == 1; }));
    p.listener.SendStr("welcome");
    ASSERT_TRUE(waitFor([&] { return p.clientReceived == "welcome"; }));
}

TEST(AsyncSocket, LargeBufferedOutputArrivesIntactBeforeGracefulClose) {
    SocketPair p;
    p.open();
    // Far more than the kernel takes at once, and Close() right away: nothing may be lost.
    const std::string data = patternBytes(24u << 20);
    int sent = 0;
    p.client.OnDataSent = [&](int) { ++sent; };
    p.client.SendStr(data);
    // A positive buffered count right after SendStr shows the socket kept what the kernel did not
    // take at once. Close must then flush that buffer before closing, so the server sees all 24
    // MiB before its close event.
    EXPECT_GT(p.client.BufferedByteCount(), 0u);
    p.client.Close();
    // The 60-second limit leaves time for 24 MiB to cross loopback.
    ASSERT_TRUE(waitFor([&] { return !p.serverClosed.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(p.serverReceived.size(), data.size());
    EXPECT_TRUE(p.serverReceived == data);
    EXPECT_EQ(p.clientClosed, std::vector<int>{0});
    EXPECT_EQ(p.serverClosed, std::vector<int>{0});
}

// Each OnDataSent sends at most one 1460-byte block. The data is 3000 full blocks plus 99 bytes,
// so the last send carries 99 bytes and there are 3001 sends. Each is matched by one drained
// event, and the final event sends nothing.
TEST(AsyncSocket, OneDataSentPerSendWhenPacedByIt) {
    SocketPair p;
    p.open();
    const std::string data = patternBytes(3000 * 1460 + 99);
    std::size_t pos = 0;
    int sends = 0;
    int drained = 0;
    // An upload's pattern: the next block goes out from the drained event of the previous one.
    p.client.OnDataSent = [&](int) {
        ++drained;
        if (pos < data.size()) {
            std::size_t n = std::min<std::size_t>(1460, data.size() - pos);
            p.client.Send(data.data() + pos, n);
            pos += n;
            ++sends;
        }
    };
    p.client.Send(data.data(), 1460);
    // The first block goes out by hand, so pos and sends are set to match it before any event can
    // run.
    pos = 1460;
    sends = 1;
    ASSERT_TRUE(waitFor([&] { return p.serverReceived.size() == data.size(); }));
    // Runs events still queued after the last byte arrived, so a surplus drained event is counted
    // before the comparison.
    drainEvents();
    EXPECT_TRUE(p.serverReceived == data);
    EXPECT_EQ(drained, sends) << "one drained event per send, none extra";
}

TEST(AsyncSocket, SendToAResetPeerReportsTheCloseLaterAndOnce) {
    SocketPair p;
    p.open();
    p.listener.Abort(); // the client gets a reset (at once: loopback delivers it in the call)
    p.client.SendStr("after the reset");
    // The failed send does not report inside the call. The close comes later, once, with code
    // 10054.
    EXPECT_TRUE(p.clientClosed.empty()) << "reported from inside Send";
    ASSERT_TRUE(waitFor([&] { return !p.clientClosed.empty(); }));
    drainEvents();
    ASSERT_EQ(p.clientClosed.size(), 1u);
    EXPECT_EQ(p.clientClosed[0], 10054);
}

// Five ways of ending a connection, each on a fresh pair. Whatever the path, each side gets
// exactly one close event and the client ends in wsClosed.
TEST(AsyncSocket, EachWayOfClosingReportsOnce) {
    enum class How { Close, Abort, PeerClose, ShutDownBoth, CloseDelayed };
    for (How how : {How::Close, How::Abort, How::PeerClose, How::ShutDownBoth, How::CloseDelayed}) {
        SCOPED_TRACE(static_cast<int>(how));
        SocketPair p;
        p.open();
        switch (how) {
        case How::Close:
            p.client.Close();
            EXPECT_EQ(p.clientClosed.size(), 1u) << "nothing buffered: reported before returning";
            break;
        case How::Abort:
            p.client.SendStr(patternBytes(8u << 20));
            // Abort discards 8 MiB of buffered output and reports the close before returning,
            // unlike a graceful Close, which waits for the buffer to drain.
            p.client.Abort();
            EXPECT_EQ(p.client.BufferedByteCount(), 0u);
            EXPECT_EQ(p.clientClosed.size(), 1u);
            break;
        case How::PeerClose:
            p.listener.Close();
            break;
        case How::ShutDownBoth:
            // ShutDown(2) is the both-directions case; ShutDown(1) in a later test stops only the
            // send side.
            p.client.ShutDown(2);
            break;
        case How::CloseDelayed:
            p.client.CloseDelayed();
            // CloseDelayed reports nothing inside the call, unlike Close with an empty buffer.
            EXPECT_TRUE(p.clientClosed.empty());
            break;
        }
        ASSERT_TRUE(waitFor([&] { return !p.clientClosed.empty() && !p.serverClosed.empty(); }));
        // Any duplicate close events still queued run here, so the size checks below would catch
        // them.
        drainEvents();
        EXPECT_EQ(p.clientClosed.size(), 1u);
        EXPECT_EQ(p.serverClosed.size(), 1u);
        EXPECT_EQ(p.client.State(), TSocketState::wsClosed);
    }
}

TEST(AsyncSocket, ShutDownSendSideLetsPeerSeeEndAndStillReceives) {
    SocketPair p;
    p.open();
    p.client.SendStr("last words");
    // After shutting down its send side, the client still receives. The server gets the bytes and
    // then its close event, and the client's own close event arrives later.
    p.client.ShutDown(1);
    ASSERT_TRUE(waitFor([&] { return !p.serverClosed.empty(); }));
    EXPECT_EQ(p.serverReceived, "last words");
    ASSERT_TRUE(waitFor([&] { return !p.clientClosed.empty(); }));
}

// An exception thrown from a data handler is caught by the socket and handed to OnBgException with
// its text intact. The connection is then dropped, so both ends get a close event, the server
// exactly once.
TEST(AsyncSocket, HandlerExceptionGoesToOnBgExceptionAndDropsConnection) {
    SocketPair p;
    p.open();
    std::string bgText;
    p.listener.OnBgException = [&](const std::exception& e) { bgText = e.what(); };
    p.listener.OnDataAvailable = [](int) { throw std::runtime_error("Password empty"); };
    p.client.SendStr("x");
    ASSERT_TRUE(waitFor([&] { return !p.serverClosed.empty() && !p.clientClosed.empty(); }));
    EXPECT_EQ(bgText, "Password empty");
    EXPECT_EQ(p.serverClosed.size(), 1u);
}

TEST(AsyncSocket, HandlerMayDestroyTheSocket) {
    auto listener = std::make_unique<TAsyncSocket>();
    listener->LocalAddr = "127.0.0.1";
    listener->Listen();
    listener->OnSessionAvailable = [&](int) {
        listener->Accept();
        // The lambda captures the unique_ptr by reference, so reset() destroys the listener from
        // inside its own callback. The test passes if nothing touches the freed object and the
        // client still sees the connection close.
        listener->OnDataAvailable = [&](int) { listener.reset(); };
    };
    TAsyncSocket client;
    client.Addr = "127.0.0.1";
    client.Port = std::to_string(listener->LocalPortNumber());
    bool closed = false;
    client.OnSessionClosed = [&](int) { closed = true; };
    client.OnSessionConnected = [&](int) { client.SendStr("boom"); };
    client.Connect();
    ASSERT_TRUE(waitFor([&] { return listener == nullptr; }));
    ASSERT_TRUE(waitFor([&] { return closed; }));
}

TEST(AsyncSocket, AcceptRefusesUnexpectedPeerAndKeepsListening) {
    TAsyncSocket listener;
    listener.LocalAddr = "0.0.0.0";
    listener.Listen();
    int refused = 0;
    listener.OnSessionAvailable = [&](int) {
        if (!listener.Accept("127.0.0.1")) {
            ++refused;
        }
    };
    TAsyncSocket stranger;
    stranger.Addr = "127.0.0.1";
    stranger.LocalAddr = "127.0.0.2";
    stranger.Port = std::to_string(listener.LocalPortNumber());
    bool strangerClosed = false;
    stranger.OnSessionClosed = [&](int) { strangerClosed = true; };
    stranger.Connect();
    ASSERT_TRUE(waitFor([&] { return refused == 1 && strangerClosed; }));
    EXPECT_EQ(listener.State(), TSocketState::wsListening);

    TAsyncSocket friendly;
    friendly.Addr = "127.0.0.1";
    friendly.Port = stranger.Port;
    friendly.Connect();
    ASSERT_TRUE(waitFor([&] { return listener.State() == TSocketState::wsConnected; }));
    EXPECT_EQ(refused, 1);
}
