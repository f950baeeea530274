#pragma once

#include "support/any_ftp_server.h"
#include "support/fault_relay.h"

#include <memory>
#include <string>

namespace testing_support {

// A server with a relay in front of its control port and passive range.
class RelayedServer {
public:
    // False when the server cannot run here (skipReason() says why) or failed (recorded).
    bool start(FtpServerKind kind, const std::string& extraConf = {});

    std::string url(const std::string& path) const;
    // The server's size for `name`, asked through the relay: -1 when it has none.
    long long serverSize(const std::string& name);

    TempDir root;
    TempDir local;
    std::unique_ptr<AnyFtpServer> server;
    std::unique_ptr<FaultRelay> relay;
    std::string skip;
};

} // namespace testing_support
