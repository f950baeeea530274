/*
 * Gives the backup and restore steps one shared failure record and one overall progress figure. A
 * step calls refuse() or goOn() and passes on their false. At the end, report() turns the record
 * into the engine's error code or a message.
 */
#include "archive/action_steps.h"

#include "archive/engine_text.h"

namespace vaultry {

ActionSteps::ActionSteps(TZipEngineBase& engine, const TZipStatusEvent& major,
                         const TZipMessageEvent& messages, std::string stopped)
    : m_engine(engine), m_major(major), m_messages(messages), m_stopped(std::move(stopped)) {}

bool ActionSteps::refuse(int msgId, std::string text) {
    return refuse(msgId, std::move(text), m_stopped);
}

bool ActionSteps::refuse(int msgId, std::string text, std::string stopped) {
    // Each call replaces any failure already recorded; the refusing step then returns this false
    // so the run of steps stops.
    m_failure = Failure{msgId, std::move(text), std::move(stopped)};
    return false;
}

bool ActionSteps::goOn(const TZipStatusEvent& event, const std::string& item, int percent) {
    if (m_engine.raiseStatus(event, item, percent))
        return refuse(ActionStopped, std::string(), std::string());
    return true;
}

bool ActionSteps::startMajor(const std::string& item) {
    m_majorShown = percentOf(m_done, m_total);
    return goOn(m_major, item, m_majorShown);
}

bool ActionSteps::stepMajor(const std::string& item) {
    const int major = percentOf(m_done, m_total);
    if (major == m_majorShown)
        return true;
    m_majorShown = major;
    return goOn(m_major, item, major);
}

void ActionSteps::report() {
    if (!m_failure)
        return;
    if (m_failure->msgId == ActionStopped)
        m_engine.ErrorCode = ActionStopped;
    else
        m_engine.fail(m_messages, m_failure->msgId, m_failure->text, m_failure->stopped);
}

} // namespace vaultry
