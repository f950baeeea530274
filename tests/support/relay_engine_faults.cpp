// How the relay's armed faults watch connections, hold their bytes at the armed point and hit
// them.
#include "support/relay_engine.h"

#include <algorithm>
#include <limits>
#include <sys/socket.h>

namespace testing_support {

namespace {

// Means no watching fault holds this flow: stopAt starts from it and keeps it when no fault sets a
// smaller offset.
constexpr std::uint64_t kNoStop = std::numeric_limits<std::uint64_t>::max();
// A reset waits this long at most for the bytes already passed to reach a receiver that has
// stopped reading.
constexpr std::chrono::seconds kResetGrace{1};

} // namespace

// A watching fault hits by its trigger: an afterCommand fault once the up flow has passed an
// offset recorded for it in commandStops, an atEnd fault once its sender ended, every buffered
// byte was written and the end is not yet passed on, any other once its flow's passed count
// reaches atByte. The loop ends as soon as a firing moves the link out of Open.
void RelayEngine::checkFaults(Link& link) {
    for (std::size_t i = 0; i < m_faults.size() && link.state == State::Open; ++i) {
        if (!watching(i, link))
            continue;
        const RelayFault& fault = m_faults[i].fault;
        const Flow& flow = link.flow[fault.direction == RelayDirection::Up ? kUp : kDown];
        bool hit = false;
        if (!fault.afterCommand.empty()) {
            hit = std::any_of(link.commandStops.begin(), link.commandStops.end(), [&](auto stop) {
                return stop.first == i && stop.second <= link.flow[kUp].passed;
            });
        } else if (fault.atEnd) {
            hit = flow.ended && flow.pending() == 0 && !flow.endPassed;
        } else {
            hit = flow.passed >= fault.atByte;
        }
        if (hit)
            fire(i, link);
    }
}

// Uses up one of the fault's times and marks the watched link, so watching() never offers this
// fault for it again. An onControl fault hits the data link's control connection; when controlOf
// finds none, the firing is still recorded with target id 0 and nothing is applied, and a Done
// target is recorded but left alone.
void RelayEngine::fire(std::size_t fault, Link& watched) {
    Armed& armed = m_faults[fault];
    --armed.timesLeft;
    watched.firedHere.insert(fault);
    Link* hit = armed.fault.onControl ? controlOf(watched) : &watched;
    m_fired.push_back({static_cast<int>(fault), watched.info.id, hit ? hit->info.id : 0,
                       armed.fault.action, now(), watched.flow[kUp].passed,
                       watched.flow[kDown].passed});
    if (hit != nullptr && hit->state != State::Done)
        apply(*hit, armed.fault.action);
}

// Stall keeps both buffers, so held bytes stay held; every other action first drops all unwritten
// bytes in both directions.
void RelayEngine::apply(Link& link, RelayAction action) {
    link.info.fault = relayActionName(action);
    if (action == RelayAction::Stall) {
        link.state = State::Stalled;
        return;
    }
    for (Flow& flow : link.flow) {
        flow.buffer.clear();
        flow.written = 0;
    }
    switch (action) {
    case RelayAction::Reset:
        link.state = State::Resetting;
        link.resetBy = Clock::now() + kResetGrace;
        break;
    case RelayAction::Close:
        link.state = State::Closing;
        // Each side is half-closed; a side whose own sender already ended (flow[side] is read from
        // fd[side]) has nothing more to deliver, so its socket is released at once.
        for (int side = 0; side < 2; ++side) {
            if (!link.fd[side].valid())
                continue;
            ::shutdown(link.fd[side].get(), SHUT_WR);
            if (link.flow[side].ended)
                link.fd[side].reset();
        }
        break;
    default:
        link.state = State::Blackholed;
        break;
    }
}

// nth 0 matches any index. A control connection matches on kind and index alone; a data connection
// must also carry the same command verb when the fault names one, and with afterRest it needs a
// recorded REST offset of 0 or more.
bool RelayEngine::matches(const RelayFault& fault, const Link& link) const {
    if (fault.kind != link.info.kind || (fault.nth != 0 && fault.nth != link.info.index))
        return false;
    if (link.info.kind == RelayKind::Control)
        return true;
    if (!fault.command.empty() &&
        FtpControlWatch::verbOf(fault.command) != FtpControlWatch::verbOf(link.info.command))
        return false;
    return !fault.afterRest || link.info.rest >= 0;
}

// Both checkFaults and stopAt skip faults that fail this, so a disarmed, used-up or already-fired
// fault neither hits nor holds bytes.
bool RelayEngine::watching(std::size_t fault, const Link& link) const {
    const Armed& armed = m_faults[fault];
    return !armed.disarmed && armed.timesLeft > 0 && link.state == State::Open &&
           link.firedHere.count(fault) == 0 && matches(armed.fault, link);
}

// Where the flow must pause for a fault to fire: no byte beyond it passes before the fault
// has had its say.
std::uint64_t RelayEngine::stopAt(const Link& link, int way) const {
    std::uint64_t stop = kNoStop;
    for (std::size_t i = 0; i < m_faults.size(); ++i) {
        if (!watching(i, link))
            continue;
        const RelayFault& fault = m_faults[i].fault;
        // afterCommand faults hold only the up flow, at the offsets recorded for their commands;
        // atEnd faults add no stop at all.
        if (!fault.afterCommand.empty()) {
            for (const auto& [which, offset] : link.commandStops) {
                if (which == i && way == kUp)
                    stop = std::min(stop, offset);
            }
        } else if (!fault.atEnd && (fault.direction == RelayDirection::Up ? kUp : kDown) == way) {
            stop = std::min(stop, fault.atByte);
        }
    }
    // A stop already behind the flow cannot send it back: atByte 100 with 150 bytes passed returns
    // 150.
    return std::max(stop, link.flow[way].passed);
}

} // namespace testing_support
