#include "archive/zip_engine.h"

#include "archive/engine_host.h"

namespace {

// Long enough that pumping costs nothing next to compression, short enough that a click
// feels immediate.
constexpr long long PumpIntervalMs = 15;

// One box for one failure: the reason, then what became of the action.
std::string withFollowUp(const std::string& text, const std::string& followUp) {
    if (followUp.empty())
        return text;
    if (text.empty())
        return followUp;
    if (text.find('\n') != std::string::npos)
        return text + "\n" + followUp; // a list: the follow-up on a line of its own
    return text + (text.back() == '.' ? " " : ". ") + followUp;
}

} // namespace

void TZipEngineBase::beginAction(short action) {
    m_action = action;
    ErrorCode = 0;
    m_lastPump = -1;
}

void TZipEngineBase::pumpEvents(bool force) {
    long long now = vaultry::engine_host::tickCountMs();
    if (!force && m_lastPump >= 0 && now - m_lastPump < PumpIntervalMs)
        return;
    m_lastPump = now;
    vaultry::engine_host::pumpEvents();
}

bool TZipEngineBase::raiseStatus(const TZipStatusEvent& event, const std::string& item,
                                 int percent) {
    pumpEvents();
    int cancel = 0;
    if (event)
        event(item, percent, cancel);
    return cancel != 0 || vaultry::engine_host::terminating();
}

void TZipEngineBase::raiseMessage(const TZipMessageEvent& event, int msgId, int mbType,
                                  const std::string& text) {
    std::string caption = m_caption;
    int rc = 0;
    if (event)
        event(msgId, mbType, 0, 0, text, caption, rc);
    if (rc != 0 || mbType == vaultry::MbNone)
        return;
    vaultry::engine_host::showMessage(mbType, caption, text);
}

void TZipEngineBase::fail(const TZipMessageEvent& event, int msgId, const std::string& text,
                          const std::string& stopped) {
    ErrorCode = msgId;
    raiseMessage(event, msgId, vaultry::MbError, withFollowUp(text, stopped));
    raiseMessage(event, vaultry::ActionStopped, vaultry::MbNone, stopped);
}
