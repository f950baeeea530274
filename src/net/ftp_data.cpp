// The transfer steps of TFtpClient (RETR, LIST, STOR) and the routing of the data
// connection's events to the transfer under way.
#include "net/ftp_client.h"

#include "net/socket_errors.h"

#include <filesystem>
#include <vector>

namespace vaultry {

// ---- starting a transfer ----

// Makes the transfer and opens its local file; false when the request has ended.
bool TFtpClient::beginTransfer(FtpTransfer::Direction direction) {
    // m_dataOpen stays: some servers connect back as soon as they get PORT.
    m_transfer = std::make_shared<FtpTransfer>(*this, direction);
    std::string failure;
    if (!m_transfer->open(failure)) {
        failRequest(failure, 426, 426);
        return false;
    }
    return true;
}

// Opens the passive data connection to the control peer; false when the request has ended.
bool TFtpClient::connectPassiveData(int failCode) {
    std::string failure;
    std::uint16_t port = 0;
    if (!passiveEndpoint(failure, port)) {
        failRequest(failure, 550, 550);
        return false;
    }
    try {
        m_data.UseTls = false; // started by hand in onDataConnected
        m_data.Connect();
    } catch (const SocketException& e) {
        failRequest(std::to_string(failCode) + " " + SocketException::ClassName() + ": " + e.what(),
                    failCode, failCode);
        return false;
    }
    return true;
}

void TFtpClient::requestTransfer(const std::string& command, TFtpFct fct) {
    // First the phase: sending may end the request at once (no connection), and that is final.
    m_transfer->requested();
    sendCommand(command, {}, fct, &TFtpClient::onTransferReply);
}

void TFtpClient::stepDownload(TFtpFct fct) {
    const char* verb = fct == TFtpFct::ftpFctGet ? "RETR" : "LIST";
    if (LocalFileName.empty()) {
        failRequest("LocalFileName empty", 550, 550);
        return;
    }
    if (!m_connected) {
        failRequest(std::string(verb) + ": not connected", 550, 550);
        return;
    }
    if (!beginTransfer(FtpTransfer::Direction::Download))
        return;
    if (m_state == TFtpState::ftpPasvReady && !connectPassiveData(550))
        return;
    std::string command = verb;
    if (!HostFileName.empty()) {
        command += " " + HostFileName;
    }
    requestTransfer(command, fct);
}

void TFtpClient::stepUpload() {
    if (!m_connected) {
        failRequest("STOR/APPE: not connected", 550, 550);
        return;
    }
    if (LocalFileName.empty()) {
        failRequest("LocalFileName empty", 550, 550);
        return;
    }
    if (!beginTransfer(FtpTransfer::Direction::Upload))
        return;
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(LocalFileName, sizeError);
    display("! Upload Size " + (sizeError ? std::string("-1") : std::to_string(size)));
    if (m_state == TFtpState::ftpPasvReady) {
        if (!connectPassiveData(426))
            return;
        // STOR goes out once the data connection is up (onDataConnected).
        m_transfer->waitForData();
        setState(TFtpState::ftpWaitingResponse);
        return;
    }
    requestTransfer("STOR " + HostFileName, TFtpFct::ftpFctPut);
}

void TFtpClient::onTransferReply(const FtpReplyLine& line) {
    if (auto transfer = m_transfer) {
        transfer->onReply(line);
    }
}

// ---- data connection events ----

void TFtpClient::onDataSessionAvailable(int) {
    if (!m_data.Accept(m_control.PeerAddress())) {
        display("! Data connection refused: error #" + std::to_string(m_data.LastError()));
        return;
    }
    m_dataOpen = true;
    if (transferRunning()) {
        m_transfer->onDataOpen();
    }
}

void TFtpClient::onDataConnected(int error) {
    if (!transferRunning()) {
        return;
    }
    if (error == TAsyncSocket::kTlsFailure) {
        failRequest("550 " + m_data.TlsFailure(), 550, 550);
        return;
    }
    if (error != 0) {
        failRequest("Unable to establish data connection, error #" + std::to_string(error), 550,
                    550);
        return;
    }
    if (m_dataTls) {
        try {
            m_data.StartTls(); // what is sent meanwhile waits for the handshake's end
        } catch (const SocketException& e) {
            failRequest(std::string("550 ") + e.what(), 550, 550);
            return;
        }
    }
    m_dataOpen = true;
    if (m_transfer->upload()) {
        requestTransfer("STOR " + HostFileName, TFtpFct::ftpFctPut);
    }
}

void TFtpClient::drainData() {
    std::vector<char> scratch(64UL * 1024);
    while (m_data.Receive(scratch.data(), scratch.size()) > 0) {
    }
}

void TFtpClient::onDataAvailable(int) {
    // The transfer keeps itself alive through the call; a handler may delete this client.
    auto transfer = m_transfer;
    if (!transfer || !transfer->onDataAvailable()) {
        drainData(); // nothing expected here: read and drop
    }
}

void TFtpClient::onDataSent(int) {
    if (auto transfer = m_transfer) {
        transfer->onDataSent();
    }
}

void TFtpClient::onDataClosed(int error) {
    if (!transferRunning() || m_state == TFtpState::ftpAbort) {
        return;
    }
    m_dataOpen = false;
    auto transfer = m_transfer;
    transfer->onDataClosed(error);
}

} // namespace vaultry
