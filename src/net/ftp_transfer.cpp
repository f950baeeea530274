#include "net/ftp_transfer.h"

#include "base/clock.h"
#include "net/ftp_client.h"
#include "net/socket_errors.h"

#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/file.h>

namespace vaultry {

namespace {

Q_LOGGING_CATEGORY(lcFtp, "vaultry.ftp", QtWarningMsg)

constexpr std::size_t kReceiveBuffer = 64UL * 1024;
constexpr std::size_t kReceiveChunk = 4096;
// Upload blocks grow while the socket takes each one whole and shrink when it does not, so a
// slow link still gets a progress report (and a moved deadline) every few kilobytes.
constexpr std::size_t kLargestSendBlock = 256UL * 1024;
constexpr std::size_t kFirstSendBlock = 64UL * 1024;
constexpr std::size_t kSmallestSendBlock = 4096;
// Reads per readiness event, so that the event loop is not entered once per chunk.
constexpr int kReadsPerEvent = 4;
constexpr long long kCloseDownMs = 5000;
constexpr int kCloseDownPollMs = 10;

constexpr const char* kPhaseNames[] = {
    "Prepared", "WaitingForData", "Requested", "Accepted",
    "Sending",  "ClosingDown",    "SendShut",  "Ended",
};

} // namespace

FtpTransfer::FtpTransfer(TFtpClient& client, Direction direction)
    : m_client(&client), m_direction(direction),
      m_buffer(direction == Direction::Upload ? kLargestSendBlock : kReceiveBuffer),
      m_sendBlock(kFirstSendBlock) {}

FtpTransfer::~FtpTransfer() {
    m_localFile.reset();
}

const char* FtpTransfer::phaseName(Phase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < std::size(kPhaseNames) ? kPhaseNames[index] : "?";
}

void FtpTransfer::setPhase(Phase phase) {
    if (phase == m_phase) {
        return;
    }
    // Ended is final: a late event must not bring a finished transfer back.
    Q_ASSERT(m_phase != Phase::Ended);
    qCDebug(lcFtp) << (upload() ? "upload" : "download") << phaseName(m_phase) << "->"
                   << phaseName(phase);
    m_phase = phase;
}

bool FtpTransfer::awaitsOnlyData() const {
    return running() && !upload() && m_ends.reply && !m_ends.data;
}

// ---- the lifecycle ----

bool FtpTransfer::open(std::string& failure) {
    const std::string& name = m_client->LocalFileName;
    errno = 0;
    // "wb" creates the file empty, replacing an existing one, as a download starts.
    std::FILE* file = std::fopen(name.c_str(), upload() ? "rb" : "wb");
    if (file == nullptr) {
        failure = "Unable to open local file " + name + ": " + std::strerror(errno);
        return false;
    }
    m_localFile.reset(file);
    int lock = 0;
    switch (m_client->ShareMode) {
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
        failure = "Unable to open local file " + name + ": " + std::strerror(errno);
        m_localFile.reset();
        return false;
    }
    // Downloads arrive in large pieces and are written as they are; uploads read whole blocks
    // straight into their send buffer. A stdio buffer would only add a copy to both.
    std::setvbuf(file, nullptr, _IONBF, 0);
    m_startMs = tickCountMs();
    return true;
}

void FtpTransfer::waitForData() {
    setPhase(Phase::WaitingForData);
}

void FtpTransfer::requested() {
    setPhase(Phase::Requested);
}

void FtpTransfer::end() {
    if (m_phase == Phase::Ended) {
        return;
    }
    setPhase(Phase::Ended);
    closeLocalFile();
}

void FtpTransfer::detach() {
    end();
    m_client = nullptr;
}

void FtpTransfer::noteFailure(const std::string& text) {
    if (running() && m_error.empty()) {
        m_error = text;
    }
}

void FtpTransfer::closeLocalFile() {
    if (!m_localFile) {
        return;
    }
    std::FILE* file = m_localFile.release();
    bool failed = std::fflush(file) != 0;
    failed = std::fclose(file) != 0 || failed;
    if (failed && running() && !upload()) {
        noteFailure("426 Error writing local file " + m_client->LocalFileName + ": " +
                    std::strerror(errno));
    }
}

// ---- replies: one handler before the server accepted, one after ----

void FtpTransfer::onReply(const FtpReplyLine& line) {
    switch (m_phase) {
    case Phase::Requested:
        onFirstReply(line);
        return;
    case Phase::Accepted:
    case Phase::Sending:
    case Phase::ClosingDown:
    case Phase::SendShut:
        onFinalReply(line);
        return;
    case Phase::Prepared:
    case Phase::WaitingForData:
    case Phase::Ended:
        return; // nothing was asked of the server yet, or nothing waits any more
    }
}

void FtpTransfer::failWith(const FtpReplyLine& line) {
    m_client->m_requestError = line.code;
    m_client->setErrorMessage(line.text);
    m_client->endRequest(line.code);
}

void FtpTransfer::onFirstReply(const FtpReplyLine& line) {
    const bool accepted = upload() ? line.code == 150 || line.code == 125
                                   : line.code == 125 || (line.code >= 150 && line.code <= 159);
    if (!accepted) {
        failWith(line);
        return;
    }
    setPhase(Phase::Accepted);
    if (upload() && m_client->m_dataOpen) {
        // Passive: the connection is up already. Active: it may still be on its way.
        postCall(&FtpTransfer::startSending, 0);
    }
}

void FtpTransfer::onFinalReply(const FtpReplyLine& line) {
    const bool done = line.code == 226 || line.code == 250 || (!upload() && line.code == 125);
    if (done) {
        m_ends.reply = true;
        checkEnd();
        return;
    }
    m_client->display(upload() ? "! STOR Failed" : "! RETR/LIST/NLST Failed");
    failWith(line);
}

// ---- the data connection ----

void FtpTransfer::onDataOpen() {
    if (upload() && m_phase == Phase::Accepted) {
        postCall(&FtpTransfer::startSending, 0);
    }
}

bool FtpTransfer::onDataAvailable() {
    if (!running() || upload() || !m_localFile) {
        return false;
    }
    auto self = shared_from_this();
    for (int i = 0; i < kReadsPerEvent; ++i) {
        if (!receiveBlock()) {
            break;
        }
    }
    return true;
}

// One system call takes what is waiting; the bytes then go on in chunks of 4 KiB, each
// announced by its own progress report. False when nothing more is to be read now.
bool FtpTransfer::receiveBlock() {
    TAsyncSocket& data = m_client->m_data;
    const std::int64_t n = data.Receive(m_buffer.data(), m_buffer.size());
    if (n == 0) {
        return false; // nothing more now, or the end (the socket reports the close)
    }
    if (n < 0) {
        m_client->display("! Data: Receive error " + std::to_string(data.LastError()));
        data.ShutDown(2);
        return false;
    }
    const auto total = static_cast<std::size_t>(n);
    std::size_t accepted = 0;
    bool go = true;
    while (accepted < total && go) {
        go = progress();
        if (!running()) {
            return false;
        }
        if (go) {
            const std::size_t len = std::min(kReceiveChunk, total - accepted);
            accepted += len;
            m_byteCount += static_cast<std::int64_t>(len);
        }
    }
    // The chunks announced so far go to the file in one write.
    if (accepted > 0 && std::fwrite(m_buffer.data(), 1, accepted, m_localFile.get()) != accepted) {
        m_client->display("! Error writing local file");
        m_error =
            "426 Error writing local file " + m_client->LocalFileName + ": " + std::strerror(errno);
        data.ShutDown(2);
        return false;
    }
    if (!go) {
        data.Close(); // asked to abort
        return false;
    }
    return true;
}

void FtpTransfer::onDataSent() {
    if (m_phase == Phase::Sending || m_phase == Phase::ClosingDown) {
        sendNextBlock();
    }
}

void FtpTransfer::onDataClosed(int error) {
    if (!running()) {
        return;
    }
    auto self = shared_from_this();
    closeLocalFile();
    m_ends.data = true;
    m_dataCloseCode = error;
    checkEnd();
}

// ---- sending ----

void FtpTransfer::postCall(void (FtpTransfer::*call)(), int delayMs) {
    // The client is the context: a call still queued when the client goes is dropped.
    std::weak_ptr<FtpTransfer> weak = weak_from_this();
    QTimer::singleShot(delayMs, m_client, [weak, call] {
        if (auto self = weak.lock(); self && self->running()) {
            ((*self).*call)();
        }
    });
}

void FtpTransfer::startSending() {
    if (m_phase != Phase::Accepted) {
        return; // both the 150 and the data connection asked for it
    }
    setPhase(Phase::Sending);
    sendNextBlock();
}

void FtpTransfer::sendNextBlock() {
    if (m_stopped || !m_localFile) {
        return;
    }
    auto self = shared_from_this();
    TAsyncSocket& data = m_client->m_data;
    if (!progress()) {
        if (running() && m_stopped) {
            data.Close();
        }
        return;
    }
    // A block is as large as the socket takes in one go on a fast link: nobody on the other
    // side sees the block size, and each block costs a progress report, a read and a send.
    const std::size_t block = std::min(m_sendBlock, m_buffer.size());
    const std::size_t n = std::fread(m_buffer.data(), 1, block, m_localFile.get());
    if (n > 0) {
        m_byteCount += static_cast<std::int64_t>(n);
        if (data.Send(m_buffer.data(), n) < 0) {
            m_client->display("! Error #" + std::to_string(data.LastError()) + " sending data");
            data.Close();
            return;
        }
        m_sendBlock = data.BufferedByteCount() == 0 ? std::min(block * 2, m_buffer.size())
                                                    : std::max(block / 2, kSmallestSendBlock);
        return;
    }
    if (std::ferror(m_localFile.get()) != 0) {
        const std::string message = std::strerror(errno);
        m_client->display("! Error reading file FileReadError: " + message);
        m_error = "426 Error reading file " + m_client->LocalFileName + ": " + message;
        data.Close();
        return;
    }
    setPhase(Phase::ClosingDown);
    m_closeDownDeadline = tickCountMs() + kCloseDownMs;
    postCall(&FtpTransfer::closeDownCheck, 0);
}

void FtpTransfer::closeDownCheck() {
    if (m_phase != Phase::ClosingDown) {
        return;
    }
    TAsyncSocket& data = m_client->m_data;
    if (data.BufferedByteCount() == 0) {
        data.ShutDown(1);
        setPhase(Phase::SendShut);
        return;
    }
    if (tickCountMs() > m_closeDownDeadline) {
        // Shutting the send side now would drop the rest and pass for a complete upload.
        m_error = "426 Upload stalled: " + std::to_string(data.BufferedByteCount()) +
                  " bytes could not be sent";
        data.Abort();
        return;
    }
    if (data.State() == TSocketState::wsConnected &&
        m_client->m_control.State() == TSocketState::wsConnected) {
        postCall(&FtpTransfer::closeDownCheck, kCloseDownPollMs);
    }
}

// ---- progress and the end ----

// Reports the byte count; false when the transfer is to stop (asked to, or ended meanwhile).
bool FtpTransfer::progress() {
    m_client->noteActivity();
    bool abort = false;
    if (m_client->OnProgress) {
        auto handler = m_client->OnProgress;
        try {
            handler(*m_client, m_byteCount, abort);
        } catch (const std::exception& e) {
            if (m_client == nullptr) {
                return false;
            }
            m_client->reportBgException(e);
            noteFailure(std::string("426 ") + e.what());
            abort = true;
        }
        if (!running()) {
            return false;
        }
    }
    if (abort) {
        // The caller closes the data connection once it has put away what it holds.
        m_client->display("! Abort requested");
        m_stopped = true;
        return false;
    }
    return true;
}

void FtpTransfer::checkEnd() {
    if (!running() || !m_ends.reply || !m_ends.data) {
        return;
    }
    TFtpClient& client = *m_client;
    client.display(ftpTransferStatistics(m_byteCount, tickCountMs() - m_startMs, upload()));
    if (upload() && m_phase != Phase::SendShut && !m_stopped) {
        noteFailure("426 Data connection closed before the whole file was sent");
    }
    if (!m_error.empty()) {
        client.failRequest(m_error, 426, 426);
        return;
    }
    if (m_stopped) {
        // The local file is incomplete, whatever the server thinks of the transfer.
        client.failRequest("426 Transfer aborted.", 426, 426);
        return;
    }
    if (m_dataCloseCode == TAsyncSocket::kTlsFailure) {
        client.failRequest("426 " + client.m_data.TlsFailure(), 426, 426);
        return;
    }
    if (m_dataCloseCode != 0) {
        client.setErrorMessage("Data connection closed. " + winsockErrorText(m_dataCloseCode));
    }
    client.endRequest(m_dataCloseCode);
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

} // namespace vaultry
