#pragma once

#include "net/tls_trust.h"

// The program's answer to a server's certificate, for the FTP host and the login host alike:
// - a host with a pin in serv.ini's [TRUST] (trust_pins.h) trusts the certificate it pins and
//   refuses any other, naming the host and both fingerprints, with no question asked;
// - a host without one trusts a certificate that passes the usual checks;
// - otherwise the user is asked (TfrmTrust): "Trust" pins the certificate in serv.ini (or, when
//   serv.ini cannot be written, says so and trusts it for this run only), "Cancel" refuses it.
vaultry::TlsVerdict CheckServerCertificate(const vaultry::TlsCertificate& peer);
