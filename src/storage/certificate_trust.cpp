/*
 * Decides whether a server certificate is trusted. A pin in the settings file decides alone;
 * without one, a certificate with no reported problem passes, and any other goes to the user.
 */
#include "storage/certificate_trust.h"

#include "app/app_state.h"
#include "storage/server_settings.h"
#include "storage/trust_dialog.h"
#include "storage/trust_pins.h"

namespace {

// The pin is shown colon-separated and the presented fingerprint as it came.
std::string changedCertificate(const std::string& host, const std::string& pinned,
                               const std::string& presented, const std::string& iniPath) {
    return "the certificate has changed.\nPinned:    " + ColonFingerprint(pinned) +
           "\nPresented: " + presented + "\nIf the change is expected, remove the line for " +
           host + " from [" + kTrustSection + "] in " + iniPath + ".";
}

} // namespace

vaultry::TlsVerdict CheckServerCertificate(const vaultry::TlsCertificate& peer) {
    const std::string iniPath = ServerSettingsPath();
    const TPin pin = ReadPin(iniPath, peer.host);
    if (pin.Found) {
        // A line for the host was found but could not be read as a fingerprint: refused without
        // asking.
        if (pin.Fingerprint.empty())
            return {false, "the line for " + peer.host + " in [" + kTrustSection + "] of " +
                               iniPath + " is no SHA-256 fingerprint of 64 hex digits"};
        // The presented fingerprint is brought to the pin's plain form before comparing.
        if (pin.Fingerprint == PlainFingerprint(peer.fingerprint))
            return {true, {}};
        return {false, changedCertificate(peer.host, pin.Fingerprint, peer.fingerprint, iniPath)};
    }
    if (peer.problem.empty())
        return {true, {}};
    {
        TfrmTrust dialog(peer);
        // Any result but Accepted refuses, with no text of its own.
        if (dialog.exec() != QDialog::Accepted)
            return {false, {}};
    }
    std::string failure;
    // A failed write still trusts the certificate for this run.
    if (!StorePin(iniPath, peer.host, peer.fingerprint, failure))
        App().WarningBox("The certificate of " + peer.host +
                         " is trusted for this run only: the settings file cannot be written (" +
                         failure + ").");
    return {true, {}};
}
