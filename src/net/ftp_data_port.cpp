// The data connection's set-up for TFtpClient: the PASV or PORT step, the passive address and
// the listening port for active mode.
#include "net/ftp_client.h"

#include <cstdio>

namespace vaultry {

namespace {

// Reads "h1,h2,h3,h4,p1,p2)" after the first "(" of a 227 line. Every number must be a byte;
// anything else makes the reply unusable.
bool parsePassiveReply(const std::string& line, std::string& addr, std::uint16_t& port) {
    std::size_t pos = line.find('(');
    if (pos == std::string::npos) {
        return false;
    }
    ++pos;
    unsigned values[6];
    for (int i = 0; i < 6; ++i) {
        while (pos < line.size() && line[pos] == ' ') {
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        while (pos < line.size() && pos - start < 3 && line[pos] >= '0' && line[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(line[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255) {
            return false;
        }
        values[i] = value;
        while (pos < line.size() && line[pos] == ' ') {
            ++pos;
        }
        char expected = i < 5 ? ',' : ')';
        if (pos >= line.size() || line[pos] != expected) {
            return false;
        }
        ++pos;
    }
    addr = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." +
           std::to_string(values[2]) + "." + std::to_string(values[3]);
    port = static_cast<std::uint16_t>(values[4] * 256 + values[5]);
    return port != 0;
}

} // namespace

void TFtpClient::resetDataSocket() {
    m_data.OnSessionClosed = nullptr;
    m_data.Abort();
    m_data.Addr.clear();
    m_data.Port = std::string("0");
    m_data.LocalAddr = std::string("0.0.0.0");
    m_data.LocalPort = std::string("0");
    // PROT P: the data connection is TLS too, resuming the control connection's session (servers
    // such as vsftpd refuse a data connection that does not). We are the TLS client either way:
    // an accepted (active) connection starts its handshake at once; a passive one once it is up
    // (onDataConnected), without waiting for its end, since the server only answers the
    // handshake after it has seen the transfer command.
    m_dataTls = UseTls && m_control.TlsActive();
    m_data.UseTls = m_dataTls;
    m_data.TlsHost = HostName;
    m_data.TlsCaFile = TlsCaFile;
    m_data.TlsResumeFrom = &m_control;
    m_data.KeepAlive = true; // a server may hold a long transfer's data connection idle, too
    m_data.OnDnsLookupDone = nullptr;
    m_data.OnSessionConnected = [this](int err) { onDataConnected(err); };
    m_data.OnDataAvailable = [this](int err) { onDataAvailable(err); };
    m_data.OnDataSent = [this](int err) { onDataSent(err); };
    m_data.OnSessionClosed = [this](int err) { onDataClosed(err); };
    m_data.OnSessionAvailable = [this](int err) { onDataSessionAvailable(err); };
    m_data.OnBgException = [this](const std::exception& e) {
        // The socket drops the data connection next; the transfer must not end as a success.
        if (m_transfer) {
            m_transfer->noteFailure(e.what());
        }
        reportBgException(e);
    };
}

// ---- PASV / PORT ----

void TFtpClient::stepPort() {
    resetDataSocket();
    m_transfer.reset(); // the last transfer's count goes with it
    bool passive = Passive || ConnectionType != TFtpConnectionType::ftpDirect;
    if (passive) {
        sendCommand("PASV", {200, 227}, TFtpFct::ftpFctPort, &TFtpClient::onStepReply);
        return;
    }
    std::string failure;
    if (!listenForData(failure)) {
        display("! " + failure);
        failRequest(failure, 550, 550);
        return;
    }
    std::string localText = m_control.LocalAddress();
    unsigned parts[4] = {0, 0, 0, 0};
    if (std::sscanf(localText.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) !=
        4) {
        failRequest("550 Control connection has no local address", 550, 550);
        return;
    }
    std::uint16_t port = m_data.LocalPortNumber();
    std::string command = "PORT " + std::to_string(parts[0]) + "," + std::to_string(parts[1]) +
                          "," + std::to_string(parts[2]) + "," + std::to_string(parts[3]) + "," +
                          std::to_string(port >> 8) + "," + std::to_string(port & 0xff);
    sendCommand(command, {200, 227}, TFtpFct::ftpFctPort, &TFtpClient::onStepReply);
}

bool TFtpClient::listenForData(std::string& failure) {
    // Listen where the server can reach us: the address our control connection comes from.
    std::string local = m_control.LocalAddress();
    m_data.LocalAddr = local.empty() ? "0.0.0.0" : local;
    if (DataPortRangeStart == 0 && DataPortRangeEnd == 0) {
        m_data.LocalPort = std::string("0");
        try {
            m_data.Listen();
        } catch (const SocketException& e) {
            failure = "Data connection winsock.bind failed, error #" + std::to_string(e.Code());
            return false;
        }
        return true;
    }
    if (DataPortRangeEnd < DataPortRangeStart) {
        failure = "DataPortRangeEnd must be greater than DataPortRangeStart";
        return false;
    }
    if (m_nextDataPort < DataPortRangeStart || m_nextDataPort > DataPortRangeEnd) {
        m_nextDataPort = DataPortRangeStart;
    }
    auto following = [this](unsigned port) {
        return port >= DataPortRangeEnd ? DataPortRangeStart : port + 1;
    };
    unsigned port = m_nextDataPort;
    for (unsigned tries = DataPortRangeEnd - DataPortRangeStart + 1; tries > 0; --tries) {
        m_data.LocalPort = std::to_string(port);
        try {
            m_data.Listen();
            m_nextDataPort = following(port);
            return true;
        } catch (const SocketException& e) {
            if (e.Code() != 10048) {
                failure = "Data connection winsock.bind failed, error #" + std::to_string(e.Code());
                return false;
            }
        }
        port = following(port);
    }
    failure = "All ports in DataPortRange are in use";
    return false;
}

bool TFtpClient::passiveEndpoint(std::string& failure, std::uint16_t& port) {
    std::string announced;
    if (!parsePassiveReply(m_pasvReply, announced, port)) {
        failure = "550 Unusable passive mode reply: " + m_pasvReply;
        return false;
    }
    // The data connection goes to the server we already talk to; an address in the reply
    // could otherwise point our client at any host.
    std::string peer = m_control.PeerAddress();
    if (peer.empty()) {
        failure = "550 Control connection lost before the data connection";
        return false;
    }
    if (announced != peer) {
        display("! Passive address " + announced + " ignored, using " + peer);
    }
    m_data.Addr = peer;
    m_data.Port = std::to_string(port);
    m_data.LocalAddr = LocalAddr;
    m_data.LocalPort = std::string("0");
    return true;
}

} // namespace vaultry
