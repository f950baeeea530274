#include "screens/session_start.h"

#include "app/app_state.h"
#include "app/frm_base.h"
#include "storage/storage_client.h"

namespace session_start {

bool open(TfrmBase& screen, TVaultry& storage) {
    if (!storage.Login()) {
        screen.close();
        return false;
    }
    if (!storage.OpenSession()) {
        // Closing the screen while it connects is no failure; a TLS failure has said all.
        if (!screen.ClosedByUser() && !storage.GaveUp() && !storage.TlsFailed())
            App().ErrorBox("Cannot connect to server.");
        screen.close();
        return false;
    }
    return !screen.ClosedByUser();
}

} // namespace session_start
