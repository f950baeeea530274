#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class RelayEngine;

// What a fault does to the connection it hits.
enum class RelayAction {
    // Both sides get a reset, once the bytes passed so far have reached them.
    Reset,
    // Both sides get a clean end (FIN); whatever either still sends is read and dropped, so a
    // sender finishes as if all had arrived.
    Close,
    // From then on everything is read and dropped, both ways, and nothing is closed: a NAT box
    // that forgot the mapping.
    Blackhole,
    // Nothing more is read or passed on either way, and nothing is closed; bytes already read
    // are held. FaultRelay::release() lets them go on.
    Stall,
};

enum class RelayDirection {
    Up,   // client to server
    Down, // server to client
};

enum class RelayKind { Control, Data };

// One fault armed in the relay. It watches the connections it selects and fires on the first
// that meets its trigger (on up to `times` of them, once each). The default is a reset of any
// data connection before its first byte passes up.
struct RelayFault {
    RelayAction action = RelayAction::Reset;

    // Which connections it watches.
    RelayKind kind = RelayKind::Data;
    int nth = 0;            // only the nth of that kind, counted from 1 since the relay started
    std::string command;    // data only: the transfer that used it ("STOR", "RETR", "LIST")
    bool afterRest = false; // data only: a transfer that a REST preceded

    // When it fires, by default once `atByte` bytes have passed `direction` (never beyond).
    RelayDirection direction = RelayDirection::Up;
    std::uint64_t atByte = 0;
    // Instead: once the sender has ended `direction` and every byte of it has passed, before
    // the end itself is passed on.
    bool atEnd = false;
    // Instead (control only): right after a client command with this verb has passed.
    std::string afterCommand;

    // Acts on the watched connection's control connection instead of on the watched one.
    bool onControl = false;
    int times = 1;

    // A fault on data connections, `atByte` bytes into `direction`.
    static RelayFault onData(RelayAction action, RelayDirection direction, std::uint64_t atByte);
    // A fault on control connections right after the client's command `verb` has passed.
    static RelayFault afterControlCommand(RelayAction action, const std::string& verb);
    // A fault on the control connection once its data connection has passed `atByte` bytes in
    // `direction` (the data goes on).
    static RelayFault onControlDuringData(RelayAction action, RelayDirection direction,
                                          std::uint64_t atByte);
    // A fault on the control connection once the data connection's sender has ended
    // `direction`, all of it passed, before its end is passed on: the final reply is then
    // the first thing the fault touches.
    static RelayFault onControlAtDataEnd(RelayAction action, RelayDirection direction);

    RelayFault& of(const std::string& transferVerb);
    RelayFault& nthOfKind(int n);
    RelayFault& repeated(int count);
};

// One connection the relay has seen.
struct RelayConnection {
    int id = 0; // 1, 2, ... in the order accepted, both kinds together
    RelayKind kind = RelayKind::Control;
    int index = 0; // 1, 2, ... among connections of its kind
    int port = 0;
    int control = 0;        // data: id of its control connection (0: none seen)
    std::string command;    // data: the transfer that used it ("STOR a.part"); "" over TLS
    std::int64_t rest = -1; // data: the offset of the REST before that transfer
    double openedAt = 0;    // seconds since the relay started
    double closedAt = -1;   // -1 while the relay holds it open
    std::uint64_t up = 0;   // bytes passed client to server
    std::uint64_t down = 0; // bytes passed server to client
    std::string fault;      // what a fault did to it ("reset", "close", ...), "" when nothing
};

// One line on a control connection, as it passed (not read once the connection is TLS).
struct RelayLine {
    int control = 0;
    bool fromClient = false;
    std::string text;
};

struct RelayFiring {
    int fault = 0;   // its place in arm order, from 0
    int watched = 0; // connection ids
    int hit = 0;     // 0: the watched connection had no control connection to hit
    RelayAction action = RelayAction::Reset;
    double at = 0;
    std::uint64_t up = 0; // bytes the watched connection had passed each way then
    std::uint64_t down = 0;
};

struct RelaySnapshot {
    std::vector<RelayConnection> connections;
    std::vector<RelayLine> transcript;
    std::vector<RelayFiring> fired;

    // Bytes passed in `direction` over every connection of `kind`.
    std::uint64_t bytes(RelayKind kind, RelayDirection direction) const;
    // The client's commands on every control connection, in order ("PASS x" included).
    std::vector<std::string> commands() const;
    std::vector<RelayConnection> ofKind(RelayKind kind) const;
};

// A TCP relay for fault tests, on its own thread. It listens on kAddress at the server's
// control port and at every port of its passive range, and passes each connection on to
// 127.0.0.1 at the same port. A client that takes the data host from its control connection
// (curl: --ftp-skip-pasv-ip) thus sends its data through the relay as well. Faults are exact:
// a cut at byte N passes exactly N bytes in that direction. Every call is thread-safe.
class FaultRelay {
public:
    static constexpr const char* kAddress = "127.0.0.2";

    FaultRelay(int controlPort, int pasvLow, int pasvHigh);
    ~FaultRelay();
    FaultRelay(const FaultRelay&) = delete;
    FaultRelay& operator=(const FaultRelay&) = delete;

    bool running() const;
    std::string error() const;
    int port() const { return m_controlPort; }

    void arm(const RelayFault& fault);
    // Faults not yet fired are dropped; their firings stay in the record.
    void disarm();
    // Applies `action` now to connection `id` (0: the latest control connection). False when
    // the relay no longer holds that connection open.
    bool act(RelayAction action, int id = 0);
    // Stalled connections go on passing bytes.
    void release();
    // New connections are refused (the listening sockets are closed) for `period`: on the
    // control port only, or on every port. Returns once they are closed.
    void refuseFor(std::chrono::milliseconds period, bool controlOnly = false);

    RelaySnapshot snapshot() const;
    // Waits until `done` holds for a snapshot or `timeout` passes; the last answer. `done` runs
    // inside the relay's lock: it must not call the relay.
    bool waitFor(const std::function<bool(const RelaySnapshot&)>& done,
                 std::chrono::milliseconds timeout) const;

private:
    int m_controlPort = 0;
    std::unique_ptr<RelayEngine> m_engine;
};

const char* relayActionName(RelayAction action);

} // namespace testing_support
