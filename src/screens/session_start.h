#pragma once

class TfrmBase;
class TVaultry;

// The one-shot start of a transfer screen, alike on both: the login gate, then the session with
// the storage service, during which the screen fills its list (OnConnected).
namespace session_start {

// True when the screen is connected and still open. Otherwise the screen has been closed: the
// user cancelled the login or closed it meanwhile (no message), or no connection could be made
// ("Cannot connect to server.").
bool open(TfrmBase& screen, TVaultry& storage);

} // namespace session_start
