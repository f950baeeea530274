// The transfers of TFtpClient: RETR, LIST and STOR over the data connection.
#include "net/ftp_client.h"

#include "base/clock.h"
#include "net/socket_errors.h"

#include <QTimer>
#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/file.h>

namespace vaultry {

namespace {

constexpr std::size_t kReceiveChunk = 4096;
// Upload blocks grow while the socket takes each one whole and shrink when it does not, so a
// slow link still gets a progress report (and a moved deadline) every few kilobytes.
constexpr std::size_t kFirstSendBlock = 64 * 1024;
constexpr std::size_t kSmallestSendBlock = 4096;
// Reads per readiness event, so that the event loop is not entered once per chunk.
constexpr int kReadsPerEvent = 4;
constexpr long long kCloseDownMs = 5000;
constexpr int kCloseDownPollMs = 10;

} // namespace

// ---- starting a transfer ----

// Resets what one transfer tracks and opens the local file; false when the request has ended.
bool TFtpClient::beginTransfer(bool upload) {
    m_upload = upload;
    // m_dataOpen stays: some servers connect back as soon as they get PORT.
    m_firstReplySeen = m_replyDone = m_dataDone = false;
    m_storAccepted = m_sendShut = m_progressAborted = m_sendStarted = false;
    m_sendBlock = kFirstSendBlock;
    m_byteCount = 0;
    m_dataCloseCode = 0;
    m_transferError.clear();
    std::string failure;
    if (!openLocalFile(!upload, failure)) {
        failRequest(failure, 426, 426);
        return false;
    }
    m_transferActive = true;
    ++m_transferGeneration;
    m_transferStart = tickCountMs();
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
    if (!beginTransfer(false))
        return;
    if (m_state == TFtpState::ftpPasvReady && !connectPassiveData(550))
        return;
    std::string command = verb;
    if (!HostFileName.empty()) {
        command += " " + HostFileName;
    }
    sendCommand(command, {}, fct, &TFtpClient::onDownloadReply);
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
    if (!beginTransfer(true))
        return;
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(LocalFileName, sizeError);
    display("! Upload Size " + (sizeError ? std::string("-1") : std::to_string(size)));
    if (m_state == TFtpState::ftpPasvReady) {
        if (!connectPassiveData(426))
            return;
        // STOR goes out once the data connection is up (onDataConnected).
        setState(TFtpState::ftpWaitingResponse);
        return;
    }
    sendCommand("STOR " + HostFileName, {}, TFtpFct::ftpFctPut, &TFtpClient::onUploadReply);
}

// ---- replies during a transfer ----

void TFtpClient::onDownloadReply(const FtpReplyLine& line) {
    if (!m_firstReplySeen) {
        m_firstReplySeen = true;
        if (line.code == 125 || (line.code >= 150 && line.code <= 159)) {
            return;
        }
        m_requestError = line.code;
        setErrorMessage(line.text);
        endRequest(line.code);
        return;
    }
    if (line.code == 125 || line.code == 226 || line.code == 250) {
        m_replyDone = true;
        checkTransferEnd();
        return;
    }
    display("! RETR/LIST/NLST Failed");
    m_requestError = line.code;
    setErrorMessage(line.text);
    endRequest(line.code);
}

void TFtpClient::onUploadReply(const FtpReplyLine& line) {
    if (!m_firstReplySeen) {
        m_firstReplySeen = true;
        if (line.code != 150 && line.code != 125) {
            m_requestError = line.code;
            setErrorMessage(line.text);
            endRequest(line.code);
            return;
        }
        m_storAccepted = true;
        if (m_dataOpen && !m_sendStarted) {
            // Passive: the connection is up already. Active: it may still be on its way.
            postTransferCall(&TFtpClient::startSending, 0);
        }
        return;
    }
    if (line.code == 226 || line.code == 250) {
        m_replyDone = true;
        checkTransferEnd();
        return;
    }
    display("! STOR Failed");
    m_requestError = line.code;
    setErrorMessage(line.text);
    endRequest(line.code);
}

// ---- data connection events ----

void TFtpClient::onDataSessionAvailable(int) {
    if (!m_data.Accept(m_control.PeerAddress())) {
        display("! Data connection refused: error #" + std::to_string(m_data.LastError()));
        return;
    }
    m_dataOpen = true;
    if (m_transferActive && m_upload && m_storAccepted && !m_sendStarted) {
        postTransferCall(&TFtpClient::startSending, 0);
    }
}

void TFtpClient::onDataConnected(int error) {
    if (!m_transferActive) {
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
    if (m_upload) {
        sendCommand("STOR " + HostFileName, {}, TFtpFct::ftpFctPut, &TFtpClient::onUploadReply);
    }
}

void TFtpClient::drainData() {
    while (m_data.Receive(m_ioBuffer.data(), m_ioBuffer.size()) > 0) {
    }
}

void TFtpClient::onDataAvailable(int) {
    if (!m_transferActive || m_upload || !m_localFile) {
        drainData(); // nothing expected here: read and drop
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    int generation = m_transferGeneration;
    for (int i = 0; i < kReadsPerEvent; ++i) {
        // One system call takes what is waiting; the bytes then go on in chunks of 4 KiB,
        // each announced by its own progress report.
        std::int64_t n = m_data.Receive(m_ioBuffer.data(), m_ioBuffer.size());
        if (n == 0) {
            return; // nothing more now, or the end (the socket reports the close)
        }
        if (n < 0) {
            int err = m_data.LastError();
            display("! Data: Receive error " + std::to_string(err));
            m_data.ShutDown(2);
            return;
        }
        auto total = static_cast<std::size_t>(n);
        std::size_t accepted = 0;
        bool go = true;
        while (accepted < total && go) {
            go = progress();
            if (alive.expired() || generation != m_transferGeneration) {
                return;
            }
            if (go) {
                std::size_t len = std::min(kReceiveChunk, total - accepted);
                accepted += len;
                m_byteCount += static_cast<std::int64_t>(len);
            }
        }
        // The chunks announced so far go to the file in one write.
        if (accepted > 0 &&
            std::fwrite(m_ioBuffer.data(), 1, accepted, m_localFile.get()) != accepted) {
            display("! Error writing local file");
            m_transferError =
                "426 Error writing local file " + LocalFileName + ": " + std::strerror(errno);
            m_data.ShutDown(2);
            return;
        }
        if (!go) {
            m_data.Close(); // asked to abort
            return;
        }
    }
}

void TFtpClient::onDataSent(int) {
    if (m_transferActive && m_upload && m_sendStarted) {
        sendNextBlock();
    }
}

void TFtpClient::onDataClosed(int error) {
    if (!m_transferActive || m_state == TFtpState::ftpAbort) {
        return;
    }
    closeLocalFile();
    m_dataOpen = false;
    m_dataDone = true;
    m_dataCloseCode = error;
    checkTransferEnd();
}

// ---- sending ----

void TFtpClient::postTransferCall(void (TFtpClient::*call)(), int delayMs) {
    int generation = m_transferGeneration;
    QTimer::singleShot(delayMs, this, [this, call, generation] {
        if (m_transferActive && generation == m_transferGeneration) {
            (this->*call)();
        }
    });
}

void TFtpClient::startSending() {
    if (m_sendStarted) {
        return;
    }
    m_sendStarted = true;
    sendNextBlock();
}

void TFtpClient::sendNextBlock() {
    if (!m_transferActive || m_sendShut || m_progressAborted || !m_localFile) {
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    if (!progress()) {
        if (!alive.expired() && m_progressAborted && m_transferActive) {
            m_data.Close();
        }
        return;
    }
    // A block is as large as the socket takes in one go on a fast link: nobody on the other
    // side sees the block size, and each block costs a progress report, a read and a send.
    const std::size_t block = std::min(m_sendBlock, m_fileBuffer.size());
    std::size_t n = std::fread(m_fileBuffer.data(), 1, block, m_localFile.get());
    if (n > 0) {
        m_byteCount += static_cast<std::int64_t>(n);
        if (m_data.Send(m_fileBuffer.data(), n) < 0) {
            display("! Error #" + std::to_string(m_data.LastError()) + " sending data");
            m_data.Close();
            return;
        }
        m_sendBlock = m_data.BufferedByteCount() == 0 ? std::min(block * 2, m_fileBuffer.size())
                                                      : std::max(block / 2, kSmallestSendBlock);
        return;
    }
    if (std::ferror(m_localFile.get()) != 0) {
        std::string message = std::strerror(errno);
        display("! Error reading file FileReadError: " + message);
        m_transferError = "426 Error reading file " + LocalFileName + ": " + message;
        m_data.Close();
        return;
    }
    m_closeDownDeadline = tickCountMs() + kCloseDownMs;
    postTransferCall(&TFtpClient::closeDownCheck, 0);
}

void TFtpClient::closeDownCheck() {
    if (m_sendShut) {
        return;
    }
    if (m_data.BufferedByteCount() == 0) {
        m_data.ShutDown(1);
        m_sendShut = true;
        return;
    }
    if (tickCountMs() > m_closeDownDeadline) {
        // Shutting the send side now would drop the rest and pass for a complete upload.
        m_transferError = "426 Upload stalled: " + std::to_string(m_data.BufferedByteCount()) +
                          " bytes could not be sent";
        m_data.Abort();
        return;
    }
    if (m_data.State() == TSocketState::wsConnected &&
        m_control.State() == TSocketState::wsConnected) {
        postTransferCall(&TFtpClient::closeDownCheck, kCloseDownPollMs);
    }
}

// ---- progress and the end of a transfer ----

bool TFtpClient::progress() {
    noteActivity();
    bool abort = false;
    if (OnProgress) {
        std::weak_ptr<int> alive = m_alive;
        int generation = m_transferGeneration;
        auto handler = OnProgress;
        try {
            handler(*this, m_byteCount, abort);
        } catch (const std::exception& e) {
            if (alive.expired()) {
                return false;
            }
            reportBgException(e);
            if (m_transferError.empty()) {
                m_transferError = std::string("426 ") + e.what();
            }
            abort = true;
        }
        if (alive.expired() || generation != m_transferGeneration || !m_transferActive) {
            return false;
        }
    }
    if (abort) {
        // The caller closes the data connection once it has put away what it holds.
        display("! Abort requested");
        m_progressAborted = true;
        return false;
    }
    return true;
}

void TFtpClient::checkTransferEnd() {
    if (!m_transferActive || !m_replyDone || !m_dataDone) {
        return;
    }
    traceStatistics();
    if (m_upload && !m_sendShut && m_transferError.empty() && !m_progressAborted) {
        m_transferError = "426 Data connection closed before the whole file was sent";
    }
    if (!m_transferError.empty()) {
        failRequest(m_transferError, 426, 426);
        return;
    }
    if (m_progressAborted) {
        // The local file is incomplete, whatever the server thinks of the transfer.
        failRequest("426 Transfer aborted.", 426, 426);
        return;
    }
    if (m_dataCloseCode == TAsyncSocket::kTlsFailure) {
        failRequest("426 " + m_data.TlsFailure(), 426, 426);
        return;
    }
    if (m_dataCloseCode != 0) {
        setErrorMessage("Data connection closed. " + winsockErrorText(m_dataCloseCode));
    }
    endRequest(m_dataCloseCode);
}

std::string ftpTransferStatistics(std::int64_t bytes, long long ms, bool sent) {
    std::string text =
        "! " + std::to_string(bytes) + " bytes " + (sent ? "sent" : "received") + " in ";
    if (ms < 5000) {
        return text + std::to_string(ms) + " milliseconds";
    }
    // Small counts first multiply (precision), large ones first divide (no overflow).
    std::int64_t perSecond = bytes < 32768 ? bytes * 1000 / ms : (bytes / ms) * 1000;
    return text + std::to_string(ms / 1000) + " seconds (" + std::to_string(perSecond) +
           " Bytes/sec)";
}

void TFtpClient::traceStatistics() {
    display(ftpTransferStatistics(m_byteCount, tickCountMs() - m_transferStart, m_upload));
}

// ---- the local file ----

bool TFtpClient::openLocalFile(bool forWriting, std::string& failure) {
    closeLocalFile();
    errno = 0;
    // "wb" creates the file empty, replacing an existing one, as a download starts.
    std::FILE* file = std::fopen(LocalFileName.c_str(), forWriting ? "wb" : "rb");
    if (file == nullptr) {
        failure = "Unable to open local file " + LocalFileName + ": " + std::strerror(errno);
        return false;
    }
    m_localFile.reset(file);
    int lock = 0;
    switch (ShareMode) {
    case TFtpShareMode::ftpShareCompat:
    case TFtpShareMode::ftpShareExclusive:
    case TFtpShareMode::ftpShareDenyRead:
        lock = LOCK_EX;
        break;
    case TFtpShareMode::ftpShareDenyWrite:
        lock = LOCK_SH;
        break;
    case TFtpShareMode::ftpShareDenyNone:
        break;
    }
    if (lock != 0 && ::flock(fileno(file), lock | LOCK_NB) != 0) {
        failure = "Unable to open local file " + LocalFileName + ": " + std::strerror(errno);
        m_localFile.reset();
        return false;
    }
    // Downloads arrive in large pieces and are written as they are; uploads read whole blocks
    // straight into their send buffer. A stdio buffer would only add a copy to both.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return true;
}

void TFtpClient::closeLocalFile() {
    if (!m_localFile) {
        return;
    }
    std::FILE* file = m_localFile.release();
    bool failed = std::fflush(file) != 0;
    failed = std::fclose(file) != 0 || failed;
    if (failed && m_transferActive && !m_upload && m_transferError.empty()) {
        m_transferError =
            "426 Error writing local file " + LocalFileName + ": " + std::strerror(errno);
    }
}

} // namespace vaultry
