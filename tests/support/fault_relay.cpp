/*
 * Builds fault descriptions for the relay and reads back its records. The static RelayFault makers
 * set the trigger fields. of(), nthOfKind() and repeated() return the same object, so they chain
 * onto a maker's result. FaultRelay forwards each call to its RelayEngine, which takes the faults
 * and produces the snapshots. RelaySnapshot's helpers only filter and sum the vectors a snapshot
 * already holds.
 */
#include "support/fault_relay.h"

#include "support/relay_engine.h"

#include <algorithm>

namespace testing_support {

RelayFault RelayFault::onData(RelayAction action, RelayDirection direction, std::uint64_t atByte) {
    RelayFault fault;
    fault.action = action;
    fault.direction = direction;
    fault.atByte = atByte;
    return fault;
}

RelayFault RelayFault::afterControlCommand(RelayAction action, const std::string& verb) {
    RelayFault fault;
    // direction and atByte keep their defaults (Up, 0); afterCommand is what sets the trigger.
    fault.action = action;
    fault.kind = RelayKind::Control;
    fault.afterCommand = verb;
    return fault;
}

RelayFault RelayFault::onControlDuringData(RelayAction action, RelayDirection direction,
                                           std::uint64_t atByte) {
    // Reuses onData for the data-side trigger, and onControl moves the action onto that data
    // connection's control connection.
    RelayFault fault = onData(action, direction, atByte);
    fault.onControl = true;
    return fault;
}

RelayFault RelayFault::onControlAtDataEnd(RelayAction action, RelayDirection direction) {
    // atEnd replaces the byte trigger, so atByte is left at 0.
    RelayFault fault = onData(action, direction, 0);
    fault.atEnd = true;
    fault.onControl = true;
    return fault;
}

RelayFault& RelayFault::of(const std::string& transferVerb) {
    command = transferVerb;
    return *this;
}

RelayFault& RelayFault::nthOfKind(int n) {
    nth = n;
    return *this;
}

RelayFault& RelayFault::repeated(int count) {
    times = count;
    return *this;
}

// Example: two data connections that passed 100 and 250 bytes up give 350 for (Data, Up). Control
// connections are not counted.
std::uint64_t RelaySnapshot::bytes(RelayKind kind, RelayDirection direction) const {
    std::uint64_t sum = 0;
    for (const RelayConnection& c : connections) {
        if (c.kind == kind)
            sum += direction == RelayDirection::Up ? c.up : c.down;
    }
    return sum;
}

std::vector<std::string> RelaySnapshot::commands() const {
    std::vector<std::string> out;
    // Lines from all control connections come out interleaved, in transcript order; server replies
    // are skipped.
    for (const RelayLine& line : transcript) {
        if (line.fromClient)
            out.push_back(line.text);
    }
    return out;
}

std::vector<RelayConnection> RelaySnapshot::ofKind(RelayKind kind) const {
    std::vector<RelayConnection> out;
    std::copy_if(connections.begin(), connections.end(), std::back_inserter(out),
                 [kind](const RelayConnection& c) { return c.kind == kind; });
    return out;
}

FaultRelay::FaultRelay(int controlPort, int pasvLow, int pasvHigh)
    : m_controlPort(controlPort),
      m_engine(std::make_unique<RelayEngine>(controlPort, pasvLow, pasvHigh)) {}

FaultRelay::~FaultRelay() = default;

bool FaultRelay::running() const {
    return m_engine->running();
}

std::string FaultRelay::error() const {
    return m_engine->error();
}

void FaultRelay::arm(const RelayFault& fault) {
    m_engine->arm(fault);
}

void FaultRelay::disarm() {
    m_engine->disarm();
}

bool FaultRelay::act(RelayAction action, int id) {
    return m_engine->act(action, id);
}

void FaultRelay::release() {
    m_engine->release();
}

void FaultRelay::refuseFor(std::chrono::milliseconds period, bool controlOnly) {
    m_engine->refuseFor(period, controlOnly);
}

RelaySnapshot FaultRelay::snapshot() const {
    return m_engine->snapshot();
}

bool FaultRelay::waitFor(const std::function<bool(const RelaySnapshot&)>& done,
                         std::chrono::milliseconds timeout) const {
    return m_engine->waitFor(done, timeout);
}

const char* relayActionName(RelayAction action) {
    switch (action) {
    case RelayAction::Reset:
        return "reset";
    case RelayAction::Close:
        return "close";
    case RelayAction::Blackhole:
        return "blackhole";
    case RelayAction::Stall:
        return "stall";
    }
    // Reached only for a value outside the four named actions.
    return "?";
}

} // namespace testing_support
