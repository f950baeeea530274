#pragma once

// What the FTP client tests against the scripted server share: a client wired to record its
// completions and trace, and the usual greeting and login of a script.
#include "net/ftp_client.h"

#include "support/fake_ftp_server.h"
#include "support/ftp_servers.h"
#include "support/modal_driver.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace ftp_fake {

using namespace testing_support;
using vaultry::TFtpClient;
using vaultry::TFtpRequest;

struct Done {
    TFtpRequest rq;
    int err;
    bool operator==(const Done&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Done& d) {
    return os << "{" << static_cast<int>(d.rq) << ", " << d.err << "}";
}

// Greets, then answers each command by its verb from the table until the client closes or
// sends a verb the table does not know.
inline void serveVerbs(FakeFtpSession& s, const std::string& banner,
                       const std::map<std::string, std::string>& replies) {
    s.send(banner);
    for (;;) {
        std::string cmd = s.command();
        if (cmd.empty()) {
            return;
        }
        auto it = replies.find(cmd.substr(0, cmd.find(' ')));
        if (it == replies.end()) {
            return;
        }
        s.reply(it->second);
    }
}

inline void login(FakeFtpSession& s) {
    s.reply("220 fake ready");
    s.expect("USER u");
    s.reply("331 Password required");
    s.expect("PASS p");
    s.reply("230 Logged in");
}

class FakeFtpTest : public testing::Test {
protected:
    void SetUp() override {
        ftp.UserName = "u";
        ftp.PassWord = "p";
        ftp.HostName = "127.0.0.1";
        ftp.Passive = true;
        ftp.OnRequestDone = [this](TFtpClient&, TFtpRequest rq, int err) {
            done.push_back({rq, err});
        };
        ftp.OnSessionClosed = [this](TFtpClient&, int) { ++sessionClosed; };
        ftp.OnDisplay = [this](TFtpClient&, const std::string& msg) { trace.push_back(msg); };
    }

    void useServer(const FakeFtpServer& server) { ftp.Port = std::to_string(server.port()); }

    bool traced(const std::string& prefix) const {
        for (const auto& t : trace) {
            if (t.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

    // Lets posted completions arrive, then checks how many of the given request type ran.
    int completions(TFtpRequest rq) {
        drainEvents();
        int n = 0;
        for (const auto& d : done) {
            n += d.rq == rq ? 1 : 0;
        }
        return n;
    }

    TFtpClient ftp;
    TempDir local;
    std::vector<Done> done;
    int sessionClosed = 0;
    std::vector<std::string> trace;
};

} // namespace ftp_fake
