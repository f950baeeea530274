#include "support/relay_engine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// The largest single read; readSide reads into a stack buffer of this size.
constexpr std::size_t kChunk = 64UL * 1024;

sockaddr_in loopback(const char* address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A reset instead of a clean end when the socket closes.
void closeWithReset(OwnedFd& fd) {
    if (!fd.valid())
        return;
    // Linger on with a zero timeout makes close() drop unsent data and send RST instead of FIN.
    linger hard{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.reset();
}

// Connects to the server within a couple of seconds; none when it is not there.
OwnedFd connectServer(int port) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the 2000 ms poll bounds the
    // wait.
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in sa = loopback("127.0.0.1", port);
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        pollfd p{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        // Any other connect error, no writability within two seconds, or a nonzero SO_ERROR
        // (ECONNREFUSED when nothing listens) leaves fd invalid.
        if (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            fd.reset();
    }
    return fd;
}

std::uint64_t unsentBytes(const OwnedFd& fd) {
    int queued = 0;
    // SIOCOUTQ reports the data still in the kernel send queue; an invalid fd or a failed ioctl
    // counts as 0, which progress() takes as drained.
    return fd.valid() && ::ioctl(fd.get(), SIOCOUTQ, &queued) == 0
               ? static_cast<std::uint64_t>(queued)
               : 0;
}

void wake(const OwnedFd& fd) {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter, making it readable so that run()'s poll returns.
    [[maybe_unused]] auto written = ::write(fd.get(), &one, sizeof one);
}

} // namespace

RelayEngine::RelayEngine(int controlPort, int pasvLow, int pasvHigh) {
    // The eventfd is the first entry of every poll set, so other threads can interrupt a poll that
    // might otherwise wait for ever.
    m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    m_listeners.push_back({controlPort, true, {}});
    // A pasvLow of 0 gives the control listener only; a range of 50000 to 50099 adds 100 passive
    // listeners.
    for (int port = pasvLow; pasvLow > 0 && port <= pasvHigh; ++port)
        m_listeners.push_back({port, false, {}});
    for (Listener& listener : m_listeners) {
        // At the first port that cannot be bound, the thread is never started, so running() is
        // false and error() names that port.
        if (!listen(listener))
            return;
    }
    m_thread = std::thread([this] { run(); });
}

RelayEngine::~RelayEngine() {
    {
        std::lock_guard lock(m_mutex);
        // m_stop is set under the mutex so that run() and any waiter in perform() see it; the wake
        // then gets run() out of poll.
        m_stop = true;
    }
    wake(m_wake);
    if (m_thread.joinable())
        m_thread.join();
}

bool RelayEngine::listen(Listener& listener) {
    listener.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = loopback(FaultRelay::kAddress, listener.port);
    if (::bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener.fd.get(), 64) != 0) {
        // From the constructor this runs before the thread exists; from reopenListeners it runs
        // with m_mutex held.
        m_error = std::string("relay cannot listen on ") + FaultRelay::kAddress + ":" +
                  std::to_string(listener.port) + ": " + std::strerror(errno);
        listener.fd.reset();
        return false;
    }
    return true;
}

bool RelayEngine::running() const {
    std::lock_guard lock(m_mutex);
    // A later rebinding failure in reopenListeners also makes this false, even though the thread
    // keeps running.
    return m_thread.joinable() && m_error.empty();
}

std::string RelayEngine::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

void RelayEngine::arm(const RelayFault& fault) {
    std::lock_guard lock(m_mutex);
    // The copy of times is the count still to fire; the wake makes the thread build its poll set
    // again with the new fault.
    m_faults.push_back({fault, fault.times, false});
    wake(m_wake);
}

void RelayEngine::disarm() {
    std::lock_guard lock(m_mutex);
    // Entries are only marked, not removed, so the fault indexes kept in commandStops stay valid.
    for (Armed& armed : m_faults)
        armed.disarmed = true;
}

bool RelayEngine::act(RelayAction action, int id) {
    // An id of 0 means the newest control connection; the result is false when there is no such
    // link or it is already Done.
    Request request;
    request.kind = Request::Kind::Act;
    request.action = action;
    request.id = id;
    return perform(request);
}

void RelayEngine::release() {
    Request request;
    request.kind = Request::Kind::Release;
    perform(request);
}

void RelayEngine::refuseFor(std::chrono::milliseconds period, bool controlOnly) {
    Request request;
    request.kind = Request::Kind::Refuse;
    request.period = period;
    request.controlOnly = controlOnly;
    perform(request);
}

// Sockets belong to the relay's thread: the request waits for it to be carried out there.
bool RelayEngine::perform(Request request) {
    std::unique_lock lock(m_mutex);
    // Numbers start at 1 and index m_results directly, so m_results[0] never holds a real result.
    request.number = ++m_requested;
    m_requests.push_back(request);
    wake(m_wake);
    // run() notifies after serving; if the relay stops first, the wait ends and the result is
    // false unless it was already stored.
    m_changed.wait(lock, [&] { return m_served >= request.number || m_stop; });
    // The bounds check covers a request that was never served before the stop.
    return request.number < m_results.size() && m_results[request.number];
}

RelaySnapshot RelayEngine::snapshot() const {
    std::lock_guard lock(m_mutex);
    return snapshotHeld();
}

RelaySnapshot RelayEngine::snapshotHeld() const {
    // Callers hold m_mutex, so the links, transcript and fired list are read consistently.
    RelaySnapshot shot;
    for (const auto& link : m_links)
        shot.connections.push_back(link->info);
    shot.transcript = m_transcript;
    shot.fired = m_fired;
    return shot;
}

bool RelayEngine::waitFor(const std::function<bool(const RelaySnapshot&)>& done,
                          std::chrono::milliseconds timeout) const {
    // The deadline is fixed once, so repeated notifications do not lengthen the total wait.
    const auto until = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (done(snapshotHeld()))
            return true;
        if (m_changed.wait_until(lock, until) == std::cv_status::timeout)
            return done(snapshotHeld());
    }
}

double RelayEngine::now() const {
    // Seconds since m_start, as a fraction, for openedAt and closedAt.
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void RelayEngine::run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<int, int>> owners; // (-1, -1) wake, (-2, i) listener, (link, side)
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (!m_requests.empty()) {
            // Requests are served before the poll set is built, so an Act or Refuse already shapes
            // what the next poll waits on.
            serveRequests();
            m_changed.notify_all();
        }
        pollSet(fds, owners);
        const int timeout = pollTimeout();
        // The mutex is released only around poll, so other threads can arm, request and take
        // snapshots while the thread sleeps.
        lock.unlock();
        ::poll(fds.data(), fds.size(), timeout);
        lock.lock();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const auto [owner, side] = owners[i];
            if (owner == -1) {
                std::uint64_t count = 0;
                // Reading resets the eventfd counter, so it does not stay readable.
                [[maybe_unused]] auto got = ::read(m_wake.get(), &count, sizeof count);
            } else if (owner == -2) {
                accept(m_listeners[static_cast<std::size_t>(side)]);
            } else if ((fds[i].events & POLLIN) != 0) {
                readSide(*m_links[static_cast<std::size_t>(owner)], side);
            }
        }
        // Every link is advanced each round, even without socket events, because a request or a
        // fault may have allowed more writing.
        for (std::size_t i = 0; i < m_links.size(); ++i)
            progress(*m_links[i]);
        reopenListeners();
        // Waiters in waitFor() and perform() recheck after every round.
        m_changed.notify_all();
    }
}

int RelayEngine::pollTimeout() const {
    const bool resetting = std::any_of(m_links.begin(), m_links.end(), [](const auto& link) {
        return link->state == State::Resetting;
    });
    // While any link is Resetting, poll wakes every 2 ms so progress() can see its send queues
    // drain.
    if (resetting)
        return 2;
    // -1 blocks until a socket or the eventfd is ready.
    if (!m_refusing)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_reopenAt - Clock::now()).count();
    // One millisecond past the reopen time, clamped to 1 to 1000 ms: 250 ms left gives 251, and a
    // time already past gives 1.
    return static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
}

void RelayEngine::pollSet(std::vector<pollfd>& fds, std::vector<std::pair<int, int>>& owners) {
    fds.clear();
    owners.clear();
    fds.push_back({m_wake.get(), POLLIN, 0});
    owners.push_back({-1, -1});
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        if (m_listeners[i].fd.valid()) {
            fds.push_back({m_listeners[i].fd.get(), POLLIN, 0});
            owners.push_back({-2, static_cast<int>(i)});
        }
    }
    for (std::size_t i = 0; i < m_links.size(); ++i) {
        Link& link = *m_links[i];
        for (int side = 0; side < 2; ++side) {
            if (!link.fd[side].valid())
                continue;
            short events = 0;
            // flow[side] carries the bytes read from fd[side] and written to fd[1 - side]; fd[0]
            // is the client and fd[1] the server.
            const Flow& out = link.flow[side];    // read from this side
            const Flow& in = link.flow[1 - side]; // written to this side
            switch (link.state) {
            case State::Open:
                // A side is read only when its last chunk is fully written and the stop for that
                // direction is still ahead, so each direction buffers at most one chunk.
                if (!out.ended && out.pending() == 0 && stopAt(link, side) > out.passed)
                    events |= POLLIN;
                // Writability is asked for only while there is data and room before the stop;
                // otherwise a writable socket would wake poll without end.
                if (in.pending() > 0 && stopAt(link, 1 - side) > in.passed)
                    events |= POLLOUT;
                break;
            case State::Closing:
                // In Closing, each open side is read until it reports end or error, and is then
                // closed.
                events = POLLIN;
                break;
            case State::Blackholed:
                // Blackholed keeps reading until the end, dropping the bytes, so the sender is
                // never held back.
                if (!out.ended)
                    events = POLLIN;
                break;
            // Stalled, Resetting and Done ask for nothing, so their sockets are not polled.
            default:
                break;
            }
            // A socket asked for nothing is left out: poll would report its hang-up for ever.
            if (events != 0) {
                fds.push_back({link.fd[side].get(), events, 0});
                owners.push_back({static_cast<int>(i), side});
            }
        }
    }
}

void RelayEngine::serveRequests() {
    while (!m_requests.empty()) {
        const Request request = m_requests.front();
        m_requests.pop_front();
        bool result = true;
        switch (request.kind) {
        case Request::Kind::Act: {
            // With id 0 the newest Control link is picked even when it is Done, and the result is
            // then false.
            Link* link = request.id == 0 ? nullptr : linkById(request.id);
            if (request.id == 0) {
                for (auto it = m_links.rbegin(); it != m_links.rend() && link == nullptr; ++it) {
                    if ((*it)->info.kind == RelayKind::Control)
                        link = it->get();
                }
            }
            result = link != nullptr && link->state != State::Done;
            if (result)
                apply(*link, request.action);
            break;
        }
        case Request::Kind::Release:
            for (auto& link : m_links) {
                // Release reopens every stalled link at once; links in other states are unchanged.
                if (link->state == State::Stalled)
                    link->state = State::Open;
            }
            break;
        case Request::Kind::Refuse:
            for (Listener& listener : m_listeners) {
                // controlOnly closes just the control listener, otherwise every listener closes;
                // connections already open are kept.
                if (listener.control || !request.controlOnly)
                    listener.fd.reset();
            }
            m_refusing = true;
            // reopenListeners binds the listeners again after this time, and pollTimeout wakes the
            // thread for it.
            m_reopenAt = Clock::now() + request.period;
            break;
        }
        if (m_results.size() <= request.number)
            m_results.resize(request.number + 1);
        // Every request is answered; the result is true unless an Act found no live link.
        m_results[request.number] = result;
        // Requests are served in order, so the last number served also covers every earlier one in
        // perform()'s check.
        m_served = request.number;
    }
}

void RelayEngine::reopenListeners() {
    // Called every round; a listener that fails to bind again stays closed and m_error records
    // why.
    if (!m_refusing || Clock::now() < m_reopenAt)
        return;
    m_refusing = false;
    for (Listener& listener : m_listeners) {
        if (!listener.fd.valid())
            listen(listener);
    }
}

void RelayEngine::accept(Listener& listener) {
    // Listeners are non-blocking, so the loop takes every pending connection and stops at EAGAIN.
    for (;;) {
        OwnedFd client(
            ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.valid())
            return;
        openLink(std::move(client), listener);
    }
}

void RelayEngine::openLink(OwnedFd client, const Listener& listener) {
    auto link = std::make_unique<Link>();
    RelayConnection& info = link->info;
    // Ids are 1-based positions in m_links, which is only appended to, so linkById can index it
    // directly.
    info.id = static_cast<int>(m_links.size()) + 1;
    info.kind = listener.control ? RelayKind::Control : RelayKind::Data;
    // index counts per kind, m_counts[0] for control and m_counts[1] for data; the second data
    // connection gets index 2.
    info.index = ++m_counts[listener.control ? 0 : 1];
    info.port = listener.port;
    info.openedAt = now();
    link->fd[0] = std::move(client);
    // This connect can hold the relay thread for up to two seconds.
    link->fd[1] = connectServer(listener.port);
    if (!link->fd[1].valid()) {
        // Nobody there: the client learns it as it would from the server's own host.
        closeWithReset(link->fd[0]);
        link->state = State::Done;
        info.fault = "server refused";
        // A refused link opens and closes at the same instant and is never polled.
        info.closedAt = info.openedAt;
    } else if (listener.control) {
        info.control = info.id;
        link->watch = std::make_unique<FtpControlWatch>();
    } else {
        claimPassive(*link);
    }
    m_links.push_back(std::move(link));
}

// A data connection belongs to the control connection whose server announced its port; over
// TLS, where that cannot be read, to the latest control connection still open.
void RelayEngine::claimPassive(Link& data) {
    // Newer control connections are searched first, and within each one newer announcements first,
    // so a port announced twice goes to its latest unclaimed announcement.
    for (auto it = m_links.rbegin(); it != m_links.rend(); ++it) {
        Link& control = **it;
        if (!control.watch)
            continue;
        auto& passives = control.watch->passives();
        for (std::size_t i = passives.size(); i-- > 0;) {
            if (passives[i].port == data.info.port && !passives[i].claimed) {
                passives[i].claimed = true;
                data.info.control = control.info.id;
                // The announcement's index is kept so that readControl can later refresh this
                // link's command and rest.
                data.passive = static_cast<int>(i);
                data.info.command = passives[i].command;
                data.info.rest = passives[i].rest;
                return;
            }
        }
    }
    // No announcement matched: the newest control link not yet Done takes the data link, and
    // data.passive is not set.
    for (auto it = m_links.rbegin(); it != m_links.rend(); ++it) {
        if ((*it)->watch && (*it)->state != State::Done) {
            data.info.control = (*it)->info.id;
            return;
        }
    }
}

void RelayEngine::readSide(Link& link, int side) {
    if (!link.fd[side].valid()) // closed by what an earlier socket of this round did
        return;
    char chunk[kChunk];
    Flow& flow = link.flow[side];
    std::size_t room = sizeof chunk;
    if (link.state == State::Open) {
        // A fault armed while the thread waited may have moved the stop.
        room = static_cast<std::size_t>(
            std::min<std::uint64_t>(room, stopAt(link, side) - flow.passed));
        if (room == 0 || flow.ended || flow.pending() > 0)
            return;
    }
    const ssize_t n = ::recv(link.fd[side].get(), chunk, room, 0);
    // EAGAIN (the readiness is stale) or EINTR: tried again in a later round.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (link.state == State::Closing && n <= 0) {
        // It has had our end already: the connection is over on this side.
        link.fd[side].reset();
    }
    if (link.state == State::Blackholed && n <= 0)
        flow.ended = true; // no longer read; the other side learns nothing of it
    // Only Open links forward data; in the other states the bytes just read are dropped.
    if (link.state != State::Open)
        return;
    if (n < 0) {
        // A read error on one side resets both sides.
        abortLink(link);
        return;
    }
    if (n == 0) {
        // passEnds forwards the end to the other peer once this direction's buffer is empty.
        flow.ended = true;
        return;
    }
    // The buffer is replaced, not appended to; pollSet asks for a read only when it is empty.
    flow.buffer.assign(chunk, static_cast<std::size_t>(n));
    flow.written = 0;
    if (link.watch)
        readControl(link, side, chunk, static_cast<std::size_t>(n));
}

void RelayEngine::readControl(Link& link, int side, const char* data, std::size_t n) {
    // side == kUp marks bytes read from the client.
    link.watch->feed(side == kUp, data, n);
    for (const FtpControlWatch::Line& line : link.watch->takeLines()) {
        m_transcript.push_back({link.info.id, line.fromClient, line.text});
        if (!line.fromClient)
            continue;
        const std::string verb = FtpControlWatch::verbOf(line.text);
        for (std::size_t i = 0; i < m_faults.size(); ++i) {
            const RelayFault& fault = m_faults[i].fault;
            // A fault with afterCommand adds a stop at the end of every matching client command on
            // the links it watches; verbs are compared through verbOf on both sides.
            if (!fault.afterCommand.empty() &&
                FtpControlWatch::verbOf(fault.afterCommand) == verb && watching(i, link))
                link.commandStops.push_back({i, line.end});
        }
    }
    // A data connection may have opened before the client named its transfer (uploads do).
    const auto& passives = link.watch->passives();
    // Each data link that claimed an announcement of this control link gets its command and rest
    // refreshed, so later command lines update them.
    for (auto& other : m_links) {
        if (other->info.control == link.info.id && other->passive >= 0) {
            const auto& passive = passives[static_cast<std::size_t>(other->passive)];
            other->info.command = passive.command;
            other->info.rest = passive.rest;
        }
    }
}

void RelayEngine::progress(Link& link) {
    switch (link.state) {
    case State::Open:
        // Both directions are written before checkFaults, so faults are checked against the byte
        // counts of this round.
        writeFlow(link, kUp);
        writeFlow(link, kDown);
        checkFaults(link);
        // checkFaults may change the state; ends are passed on only while the link is still Open.
        if (link.state == State::Open)
            passEnds(link);
        break;
    case State::Resetting:
        // The reset waits until both send queues are empty or resetBy has passed, so bytes already
        // sent reach the peer before the RST.
        if ((unsentBytes(link.fd[0]) == 0 && unsentBytes(link.fd[1]) == 0) ||
            Clock::now() >= link.resetBy)
            finish(link, true);
        break;
    case State::Closing:
        // Closing ends with a plain close once both sides have been read to their end and closed.
        if (!link.fd[0].valid() && !link.fd[1].valid())
            finish(link, false);
        break;
    default:
        break;
    }
}

bool RelayEngine::writeFlow(Link& link, int way) {
    Flow& flow = link.flow[way];
    // room is how many bytes this direction may still pass before its stop.
    const std::uint64_t room = stopAt(link, way) - flow.passed;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(flow.pending(), room));
    if (n == 0)
        return false;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and EPIPE then resets the
    // link.
    const ssize_t sent = ::send(link.fd[1 - way].get(), flow.buffer.data() + flow.written, n,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EINTR)
            abortLink(link);
        return false;
    }
    flow.written += static_cast<std::size_t>(sent);
    // passed counts every byte forwarded over the link's life and is copied into info.up or
    // info.down for snapshots.
    flow.passed += static_cast<std::uint64_t>(sent);
    (way == kUp ? link.info.up : link.info.down) = flow.passed;
    if (flow.pending() == 0) {
        // Emptying the buffer lets pollSet ask for the next read on this direction.
        flow.buffer.clear();
        flow.written = 0;
    }
    return true;
}

void RelayEngine::passEnds(Link& link) {
    for (int way = 0; way < 2; ++way) {
        Flow& flow = link.flow[way];
        if (flow.ended && flow.pending() == 0 && !flow.endPassed) {
            ::shutdown(link.fd[1 - way].get(), SHUT_WR);
            flow.endPassed = true;
        }
    }
    // Only when both directions have ended is the link closed normally.
    if (link.flow[kUp].endPassed && link.flow[kDown].endPassed)
        finish(link, false);
}

void RelayEngine::abortLink(Link& link) {
    // One side failed (a reset, mostly): the other learns it the same way.
    finish(link, true);
}

void RelayEngine::finish(Link& link, bool reset) {
    for (OwnedFd& fd : link.fd) {
        // With reset, each socket gets a zero linger before closing, so the peer sees RST;
        // otherwise the close is a plain FIN.
        if (reset)
            closeWithReset(fd);
        fd.reset();
    }
    link.state = State::Done;
    link.info.closedAt = now();
}

RelayEngine::Link* RelayEngine::controlOf(const Link& link) {
    // Gives null when info.control is outside 1 to m_links.size(), as linkById checks.
    return linkById(link.info.control);
}

RelayEngine::Link* RelayEngine::linkById(int id) {
    if (id < 1 || static_cast<std::size_t>(id) > m_links.size())
        return nullptr;
    // Id 3 is m_links[2].
    return m_links[static_cast<std::size_t>(id) - 1].get();
}

} // namespace testing_support
