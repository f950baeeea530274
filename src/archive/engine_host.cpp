/*
 * Forwards the zip engine's host needs to the application's message loop, clock, shutdown flag and
 * UI seam.
 */
#include "archive/engine_host.h"

#include "app/app_state.h"
#include "archive/zip_engine.h"
#include "base/wait.h"

#include <QString>

namespace vaultry::engine_host {

void pumpEvents() {
    vaultry::runPendingEvents();
}

long long tickCountMs() {
    return vaultry::tickCountMs();
}

bool terminating() {
    return vaultry::applicationTerminating();
}

void showMessage(int mbType, const std::string& caption, const std::string& text) {
    // Any type other than information or warning is shown as an error.
    TBoxKind kind = mbType == MbInformation ? TBoxKind::Info
                    : mbType == MbWarning   ? TBoxKind::Warning
                                            : TBoxKind::Error;
    App().uiSeam().messageBox(kind, QString::fromStdString(caption), QString::fromStdString(text));
}

} // namespace vaultry::engine_host
