#include "archive/zip_engine.h"

#include "app/app_state.h"
#include "net/message_pump.h"

#include <QCoreApplication>
#include <QString>

namespace {
// Long enough that pumping costs nothing next to compression, short enough that a click
// feels immediate.
constexpr long long PumpIntervalMs = 15;
} // namespace

void TZipEngineBase::beginAction(short action) {
    m_action = action;
    ErrorCode = 0;
    m_lastPump = -1;
}

void TZipEngineBase::pumpEvents(bool force) {
    if (!QCoreApplication::instance())
        return;
    long long now = vaultry::tickCountMs();
    if (!force && m_lastPump >= 0 && now - m_lastPump < PumpIntervalMs)
        return;
    m_lastPump = now;
    QCoreApplication::processEvents();
}

bool TZipEngineBase::raiseStatus(const TZipStatusEvent& event, const std::string& item,
                                 int percent) {
    pumpEvents();
    int cancel = 0;
    if (event)
        event(item, percent, cancel);
    return cancel != 0 || vaultry::applicationTerminating();
}

void TZipEngineBase::raiseMessage(const TZipMessageEvent& event, int msgId, int mbType,
                                  const std::string& text) {
    std::string caption = m_caption;
    int rc = 0;
    if (event)
        event(msgId, mbType, 0, 0, text, caption, rc);
    if (rc != 0 || mbType == vaultry::MbNone)
        return;
    TBoxKind kind = mbType == vaultry::MbInformation ? TBoxKind::Info
                    : mbType == vaultry::MbWarning   ? TBoxKind::Warning
                                                     : TBoxKind::Error;
    App().uiSeam().messageBox(kind, QString::fromStdString(caption), QString::fromStdString(text));
}

void TZipEngineBase::fail(const TZipMessageEvent& event, int msgId, const std::string& text,
                          const std::string& stopped) {
    ErrorCode = msgId;
    raiseMessage(event, msgId, vaultry::MbError, text);
    raiseMessage(event, vaultry::ActionStopped, vaultry::MbWarning, stopped);
}
