#pragma once

#include "support/fault_relay.h"
#include "support/ftp_control_watch.h"
#include "support/owned_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct pollfd;

namespace testing_support {

// The socket side of FaultRelay: one thread that polls every socket, passes bytes on and
// applies the faults. Everything it shares with the callers sits behind one mutex, which the
// thread gives up only while it waits in poll(); requests that touch sockets are queued and
// run by the thread.
class RelayEngine {
public:
    RelayEngine(int controlPort, int pasvLow, int pasvHigh);
    ~RelayEngine();
    RelayEngine(const RelayEngine&) = delete;
    RelayEngine& operator=(const RelayEngine&) = delete;

    bool running() const;
    std::string error() const;
    void arm(const RelayFault& fault);
    void disarm();
    bool act(RelayAction action, int id);
    void release();
    void refuseFor(std::chrono::milliseconds period, bool controlOnly);
    RelaySnapshot snapshot() const;
    bool waitFor(const std::function<bool(const RelaySnapshot&)>& done,
                 std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kUp = 0; // a connection's flows and sides: 0 client, 1 server
    static constexpr int kDown = 1;
    enum class State { Open, Resetting, Closing, Blackholed, Stalled, Done };

    // One direction of a connection: bytes read from its sender, not yet written on.
    struct Flow {
        std::string buffer;
        std::size_t written = 0;
        bool ended = false;     // the sender ended this direction
        bool endPassed = false; // and the end went on to the receiver
        std::uint64_t passed = 0;
        std::size_t pending() const { return buffer.size() - written; }
    };

    struct Link {
        RelayConnection info;
        OwnedFd fd[2]; // client side, server side
        Flow flow[2];  // up (read from fd[0]), down (read from fd[1])
        State state = State::Open;
        Clock::time_point resetBy;
        std::unique_ptr<FtpControlWatch> watch; // control connections
        int passive = -1;                       // data: its entry in the control's passives
        std::vector<std::pair<std::size_t, std::uint64_t>> commandStops; // fault, up offset
        std::set<std::size_t> firedHere;
    };

    struct Listener {
        int port = 0;
        bool control = false;
        OwnedFd fd;
    };

    struct Armed {
        RelayFault fault;
        int timesLeft = 0;
        bool disarmed = false;
    };

    struct Request {
        enum class Kind { Act, Release, Refuse } kind = Kind::Act;
        RelayAction action = RelayAction::Reset;
        int id = 0;
        std::chrono::milliseconds period{0};
        bool controlOnly = false;
        std::uint64_t number = 0;
    };

    bool perform(Request request);
    // The thread and its steps; all run with m_mutex held.
    void run();
    int pollTimeout() const;
    void pollSet(std::vector<pollfd>& fds, std::vector<std::pair<int, int>>& owners);
    void serveRequests();
    void accept(Listener& listener);
    void openLink(OwnedFd client, const Listener& listener);
    void claimPassive(Link& data);
    void readSide(Link& link, int side);
    void readControl(Link& link, int side, const char* data, std::size_t n);
    void progress(Link& link);
    bool writeFlow(Link& link, int way);
    void checkFaults(Link& link);
    void fire(std::size_t fault, Link& watched);
    void apply(Link& link, RelayAction action);
    void passEnds(Link& link);
    void finishClosing(Link& link);
    void abortLink(Link& link);
    void finish(Link& link, bool reset);
    void reopenListeners();
    bool listen(Listener& listener);

    RelaySnapshot snapshotHeld() const;
    bool matches(const RelayFault& fault, const Link& link) const;
    bool watching(std::size_t fault, const Link& link) const;
    std::uint64_t stopAt(const Link& link, int way) const;
    Link* controlOf(const Link& link);
    Link* linkById(int id);
    double now() const;

    const Clock::time_point m_start = Clock::now();
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_error;
    bool m_stop = false;
    OwnedFd m_wake;
    std::vector<Listener> m_listeners;
    Clock::time_point m_reopenAt;
    bool m_refusing = false;
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<Armed> m_faults;
    std::vector<RelayFiring> m_fired;
    std::vector<RelayLine> m_transcript;
    std::deque<Request> m_requests;
    std::uint64_t m_requested = 0;
    std::uint64_t m_served = 0;
    std::vector<bool> m_results; // of Act requests, by number
    int m_counts[2] = {0, 0};    // connections per kind
    std::thread m_thread;
};

} // namespace testing_support
