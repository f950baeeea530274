// The transfer steps of TFtpClient (RETR, LIST, STOR), the routing of the data connection's
// events to the transfer under way, and what the transfer may ask of the client.
#include "net/ftp_client.h"

#include "net/socket_errors.h"

#include <filesystem>
#include <vector>

namespace vaultry {

namespace {

FtpTransfer::FileLock fileLock(TFtpShareMode mode) {
    switch (mode) {
    case TFtpShareMode::ftpShareCompat:
    case TFtpShareMode::ftpShareExclusive:
    case TFtpShareMode::ftpShareDenyRead:
        return FtpTransfer::FileLock::Exclusive;
    case TFtpShareMode::ftpShareDenyWrite:
        return FtpTransfer::FileLock::Shared;
    case TFtpShareMode::ftpShareDenyNone:
        break;
    }
    return FtpTransfer::FileLock::None;
}

} // namespace

// ---- starting a transfer ----

// Makes the transfer and opens its local file; false when the request has ended. A transfer
// from startAt above 0 resumes there.
bool TFtpClient::beginTransfer(FtpTransfer::Direction direction, std::int64_t startAt,
                               bool resuming) {
    FtpTransferHost& host = *this;
    m_resuming = resuming;
    m_transfer = std::make_unique<FtpTransfer>(
        host, direction, LocalFileName, fileLock(ShareMode), startAt, MaxRate,
        direction == FtpTransfer::Direction::Upload ? GrowingSource : nullptr);
    std::string failure;
    if (!m_transfer->open(failure)) {
        failLocal(failure);
        return false;
    }
    // Some servers connect back as soon as they get PORT, before the transfer command.
    if (m_data.State() == TSocketState::wsConnected) {
        m_transfer->onDataOpen();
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
    if (fct != TFtpFct::ftpFctDir) {
        m_restPending = false; // RETR, STOR and APPE use up the position
    }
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
    // Only RETR resumes: a listing always comes whole.
    const std::int64_t startAt = fct == TFtpFct::ftpFctGet ? RestartAt : 0;
    if (!beginTransfer(FtpTransfer::Direction::Download, startAt, startAt > 0))
        return;
    if (m_state == TFtpState::ftpPasvReady && !connectPassiveData(550))
        return;
    std::string command = verb;
    if (!HostFileName.empty()) {
        command += " " + HostFileName;
    }
    requestTransfer(command, fct);
}

std::string TFtpClient::uploadCommand() const {
    return (m_fctCurrent == TFtpFct::ftpFctAppend ? "APPE " : "STOR ") + HostFileName;
}

void TFtpClient::stepUpload(TFtpFct fct) {
    if (!m_connected) {
        failRequest("STOR/APPE: not connected", 550, 550);
        return;
    }
    if (LocalFileName.empty()) {
        failRequest("LocalFileName empty", 550, 550);
        return;
    }
    // STOR resumes after a REST; APPE always adds to what the server holds.
    const bool append = fct == TFtpFct::ftpFctAppend;
    if (!beginTransfer(FtpTransfer::Direction::Upload, RestartAt, append || RestartAt > 0))
        return;
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(LocalFileName, sizeError);
    const std::int64_t left = static_cast<std::int64_t>(size) - m_transfer->byteCount();
    display("! Upload Size " + (sizeError ? std::string("-1") : std::to_string(left)));
    if (m_state == TFtpState::ftpPasvReady) {
        if (!connectPassiveData(426))
            return;
        // STOR goes out once the data connection is up (onDataConnected).
        m_transfer->waitForData();
        setState(TFtpState::ftpWaitingResponse);
        return;
    }
    requestTransfer(uploadCommand(), fct);
}

void TFtpClient::onTransferReply(const FtpReplyLine& line) {
    if (!m_transfer) {
        return;
    }
    const bool firstReply = m_transfer->phase() == FtpTransfer::Phase::Requested;
    if (m_resuming && firstReply && line.code >= 400) {
        // Refused before any data moved: this server does not resume here (proftpd as shipped
        // answers REST with 350 and the STOR after it with 451).
        m_restRefused = true;
    }
    m_transfer->onReply(line);
}

// ---- data connection events ----

void TFtpClient::onDataSessionAvailable(int) {
    if (!m_data.Accept(m_control.PeerAddress())) {
        display("! Data connection refused: error #" + std::to_string(m_data.LastError()));
        return;
    }
    if (transferRunning()) {
        m_transfer->onDataOpen();
    }
}

void TFtpClient::onDataConnected(int error) {
    if (!transferRunning()) {
        return;
    }
    if (error == TAsyncSocket::kTlsFailure) {
        onDataTlsFailure();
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
    m_transfer->onDataOpen();
    if (m_transfer->upload()) {
        requestTransfer(uploadCommand(), m_fctCurrent);
    }
}

void TFtpClient::drainData() {
    std::vector<char> scratch(64UL * 1024);
    while (m_data.Receive(scratch.data(), scratch.size()) > 0) {
    }
}

void TFtpClient::onDataAvailable(int) {
    // A transfer that takes the data may end, or delete this client, on its way: nothing
    // here is touched after it took them.
    if (!m_transfer || !m_transfer->onDataAvailable()) {
        drainData(); // nothing expected here: read and drop
    }
}

void TFtpClient::onDataSent(int) {
    if (m_transfer) {
        m_transfer->onDataSent();
    }
}

void TFtpClient::onDataClosed(int error) {
    if (!transferRunning() || m_state == TFtpState::ftpAbort) {
        return;
    }
    if (error == TAsyncSocket::kTlsFailure) {
        onDataTlsFailure(); // the transfer ends at once, whatever the server says after it
        return;
    }
    m_transfer->onDataClosed(error);
}

// ---- what the transfer may ask of the client ----

bool TFtpClient::progress(std::int64_t count, std::string& failure) {
    auto handler = OnProgress;
    if (!handler) {
        return true;
    }
    bool abort = false;
    const LifeGuard::Token life = m_life.token();
    try {
        handler(*this, count, abort);
    } catch (const std::exception& e) {
        if (!life.alive()) {
            return false;
        }
        failure = std::string("426 ") + e.what();
        reportBgException(e);
        return false;
    }
    return !abort;
}

void TFtpClient::finish(int code, const std::string& text) {
    if (!text.empty()) {
        setErrorMessage(text);
    }
    endRequest(code);
}

void TFtpClient::fail(const std::string& line) {
    failRequest(line, 426, 426);
}

void TFtpClient::failLocal(const std::string& line) {
    m_localFailure = true;
    // Ours, and the whole story: not whatever the server said after we dropped the data
    // connection for it.
    m_errorMessage.clear();
    failRequest(line, 426, 426);
}

} // namespace vaultry
