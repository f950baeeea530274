#pragma once

#include "archive/zip_engine.h"

#include <optional>
#include <string>

namespace vaultry {

// What the backup and the restore are built on: a run of steps, each returning false to stop.
// The first failure is recorded with refuse(), a cancel by goOn(); report() is the one place
// that tells the handler. The overall progress counts bytes (m_done of m_total) and is raised
// when an item starts and whenever its percentage moves.
class ActionSteps {
public:
    ActionSteps(const ActionSteps&) = delete;
    ActionSteps& operator=(const ActionSteps&) = delete;

protected:
    // `stopped`: what the end of a failed action says unless refuse() is given another text.
    ActionSteps(TZipEngineBase& engine, const TZipStatusEvent& major,
                const TZipMessageEvent& messages, std::string stopped);
    ~ActionSteps() = default;

    // Record a failure: its message, and what the action's end says; false for the step to
    // pass on.
    bool refuse(int msgId, std::string text);
    bool refuse(int msgId, std::string text, std::string stopped);
    // Raises a status event; false (a cancel recorded) when the handler asked to stop.
    bool goOn(const TZipStatusEvent& event, const std::string& item, int percent);
    // The overall status as an item starts.
    bool startMajor(const std::string& item);
    // The overall status, raised only when its percentage moves.
    bool stepMajor(const std::string& item);
    // Tells the handler of the failure, if there was one; a cancel raises no message.
    void report();

    unsigned long long m_total = 0;
    unsigned long long m_done = 0;

private:
    struct Failure {
        int msgId = 0; // ActionStopped: cancelled
        std::string text;
        std::string stopped;
    };

    TZipEngineBase& m_engine;
    const TZipStatusEvent& m_major;
    const TZipMessageEvent& m_messages;
    const std::string m_stopped;
    std::optional<Failure> m_failure;
    int m_majorShown = -1;
};

} // namespace vaultry
