/*
 * Starts an FTP server under a temporary root and puts a fault relay in front of it, then builds
 * URLs and size queries that reach the server only through that relay.
 */
#include "resume/relayed_server.h"

#include "resume/curl_run.h"

#include <gtest/gtest.h>

namespace testing_support {

bool RelayedServer::start(FtpServerKind kind, const std::string& extraConf) {
    server = std::make_unique<AnyFtpServer>(kind, root.path(), extraConf);
    // A skip reason is checked before running(), so a server that cannot run here becomes a skip
    // rather than a recorded failure.
    if (!server->skipReason().empty()) {
        skip = server->skipReason();
        return false;
    }
    if (!server->running()) {
        ADD_FAILURE() << server->name() << ": " << server->error();
        return false;
    }
    // The relay needs the running server's control port and passive range, so it is made only
    // after both checks pass.
    relay = std::make_unique<FaultRelay>(server->port(), server->pasvLow(), server->pasvHigh());
    if (!relay->running())
        ADD_FAILURE() << relay->error();
    return relay->running();
}

std::string RelayedServer::url(const std::string& path) const {
    return "ftp://" + server->user() + ":" + server->password() + "@" + FaultRelay::kAddress + ":" +
           std::to_string(relay->port()) + "/" + path;
}

long long RelayedServer::serverSize(const std::string& name) {
    const CurlResult head = runCurl({"-I", url(name)});
    const std::size_t at = head.output.find("Content-Length: ");
    // The offset 16 is the length of "Content-Length: "; stoll reads the digits after it and stops
    // at the line end.
    return head.exitCode == 0 && at != std::string::npos ? std::stoll(head.output.substr(at + 16))
                                                         : -1;
}

} // namespace testing_support
