#pragma once

#include <string>

// What the zip engine needs from the application around it: the message loop, the clock,
// the end of the run and the message box. Kept apart so the engine itself stays free of Qt
// (a fuzz target links the engine with a stand-in for these).
namespace vaultry::engine_host {

// Handles pending events of the message loop, if there is one.
void pumpEvents();
long long tickCountMs();
bool terminating();
// Shows a message the handler did not answer; mbType is a TZipMessageBox value.
void showMessage(int mbType, const std::string& caption, const std::string& text);

} // namespace vaultry::engine_host
