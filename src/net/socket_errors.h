#pragma once

#include <string>

namespace vaultry {

// Socket errors travel as Windows Sockets numbers so that texts and tests stay the same on
// every platform. The platform's own codes are translated here and nowhere else.
int winsockErrorFromErrno(int err);
// getaddrinfo() results (EAI_*) as lookup errors (11001..11004).
int winsockErrorFromGai(int gaiError);
// The description of a Windows Sockets number; "Not a WinSock error" for any other number.
std::string winsockErrorDesc(int code);
// Description + " (Winsock error #" + number + ")", the form the clients' error lines use.
std::string winsockErrorText(int code);

} // namespace vaultry
