#include "net/ftp_transfer.h"

#include "base/clock.h"
#include "base/enum_name.h"
#include "net/async_socket.h"
#include "net/socket_errors.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
// The longest single wait for the bucket: a slow cap wakes up this often, and each wake is a
// sign of life, so that however slow the cap, the request's silence clock never strikes.
constexpr long long kLongestTokenWaitMs = 250;
// Upload blocks per readiness event, while the socket takes each whole.
constexpr int kBlocksPerEvent = 8;
// How often an upload that has sent all that is settled of a growing file looks again.
constexpr int kGrowthPollMs = 5;

constexpr const char* kPhaseNames[] = {
    "Prepared", "WaitingForData", "Requested", "Accepted",
    "Sending",  "ClosingDown",    "SendShut",  "Ended",
};

} // namespace

FtpTransfer::FtpTransfer(FtpTransferHost& host, Direction direction, std::string localFile,
                         FileLock lock, std::int64_t startAt, std::int64_t maxRate,
                         std::shared_ptr<const GrowingFile> growing)
    : m_host(host), m_direction(direction), m_localFileName(std::move(localFile)), m_lock(lock),
      m_startAt(startAt > 0 ? startAt : 0), m_byteCount(m_startAt),
      m_buffer(direction == Direction::Upload ? kLargestSendBlock : kReceiveBuffer),
      m_sendBlock(kFirstSendBlock), m_maxRate(maxRate), m_growing(std::move(growing)) {}

FtpTransfer::~FtpTransfer() {
    m_localFile.reset();
}

const char* FtpTransfer::phaseName(Phase phase) {
    return enumName(kPhaseNames, phase);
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

bool FtpTransfer::openFile(std::string& failure) {
    const std::string& name = m_localFileName;
    errno = 0;
    // "wb" creates the file empty, replacing an existing one, as a download starts. A resumed
    // download keeps what it has ("r+b" neither creates nor truncates): a missing file fails.
    const char* mode = upload() ? "rb" : m_startAt > 0 ? "r+b" : "wb";
    std::FILE* file = std::fopen(name.c_str(), mode);
    if (file == nullptr) {
        failure = "Unable to open local file " + name + ": " + std::strerror(errno);
        return false;
    }
    m_localFile.reset(file);
    return true;
}

// A resumed transfer starts at m_startAt: a download cuts off whatever lies beyond it (bytes
// the server may not have sent whole), and a file shorter than that is not resumed at all.
// Only under the lock, so nobody else's file is cut.
bool FtpTransfer::seekToStart(std::string& failure) {
    if (m_startAt == 0) {
        return true;
    }
    const std::string& name = m_localFileName;
    const int fd = fileno(m_localFile.get());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        failure = "Unable to open local file " + name + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_size < m_startAt) {
        failure = "Unable to resume local file " + name + ": it holds " +
                  std::to_string(info.st_size) + " bytes, not the " + std::to_string(m_startAt) +
                  " to resume from";
        return false;
    }
    const auto start = static_cast<off_t>(m_startAt);
    if ((!upload() && ::ftruncate(fd, start) != 0) ||
        ::fseeko(m_localFile.get(), start, SEEK_SET) != 0) {
        failure = "Unable to resume local file " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool FtpTransfer::open(std::string& failure) {
    const std::string& name = m_localFileName;
    if (!openFile(failure)) {
        return false;
    }
    std::FILE* file = m_localFile.get();
    const int lock = m_lock == FileLock::Exclusive ? LOCK_EX
                     : m_lock == FileLock::Shared  ? LOCK_SH
                                                   : 0;
    if (lock != 0 && ::flock(fileno(file), lock | LOCK_NB) != 0) {
        failure = "Unable to open local file " + name + ": " + std::strerror(errno);
        m_localFile.reset();
        return false;
    }
    if (!seekToStart(failure)) {
        m_localFile.reset();
        return false;
    }
    // Downloads arrive in large pieces and are written as they are; uploads read whole blocks
    // straight into their send buffer. A stdio buffer would only add a copy to both.
    std::setvbuf(file, nullptr, _IONBF, 0);
    struct stat info {};
    if (upload() && ::fstat(fileno(file), &info) == 0) {
        m_uploadSize = info.st_size;
    }
    m_startMs = tickCountMs();
    m_rate.start(m_maxRate, m_startMs);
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
    if (m_waitingForTokens && !upload()) {
        m_host.dataSocket().HoldReceive(false); // what is left is read and dropped
    }
    closeLocalFile();
}

void FtpTransfer::noteFailure(const std::string& text, bool local) {
    if (running() && m_error.empty()) {
        m_error = text;
        m_errorLocal = local;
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
        noteFailure("426 Error writing local file " + m_localFileName + ": " + std::strerror(errno),
                    true);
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

void FtpTransfer::onFirstReply(const FtpReplyLine& line) {
    const bool accepted = upload() ? line.code == 150 || line.code == 125
                                   : line.code == 125 || (line.code >= 150 && line.code <= 159);
    if (!accepted) {
        m_host.finish(line.code, line.message());
        return;
    }
    setPhase(Phase::Accepted);
    if (upload() && m_dataOpen) {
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
    const LifeGuard::Token life = m_life.token();
    m_host.display(upload() ? "! STOR Failed" : "! RETR/LIST/NLST Failed");
    if (!life.alive() || !running()) {
        return;
    }
    if (!m_error.empty() && m_errorLocal) {
        // We dropped the data connection for our own file, and the server's 426 only says so.
        m_host.failLocal(m_error);
        return;
    }
    m_host.finish(line.code, line.message());
}

// ---- the data connection ----

void FtpTransfer::onDataOpen() {
    m_dataOpen = true;
    if (upload() && m_phase == Phase::Accepted) {
        postCall(&FtpTransfer::startSending, 0);
    }
}

bool FtpTransfer::onDataAvailable() {
    if (!running() || upload() || !m_localFile) {
        return false;
    }
    // receiveBlock answers false whenever the transfer may be gone: nothing is touched after.
    for (int i = 0; i < kReadsPerEvent && receiveBlock(); ++i) {
    }
    return true;
}

// One system call takes what is waiting; the bytes then go on in chunks of 4 KiB, each
// announced by its own progress report. False when nothing more is to be read now.
bool FtpTransfer::receiveBlock() {
    TAsyncSocket& data = m_host.dataSocket();
    std::size_t room = m_buffer.size();
    if (m_rate.capped()) {
        const long long now = tickCountMs();
        const std::int64_t wanted = std::min(static_cast<std::int64_t>(room), m_rate.burst());
        const std::int64_t allowed = m_rate.available(now);
        if (allowed < wanted) {
            data.HoldReceive(true);
            waitForTokens(m_rate.msUntil(wanted, now));
            return false;
        }
        room = std::min(room, static_cast<std::size_t>(allowed));
    }
    const std::int64_t n = data.Receive(m_buffer.data(), room);
    if (n > 0) {
        m_rate.take(n);
    }
    if (n == 0) {
        return false; // nothing more now, or the end (the socket reports the close)
    }
    const LifeGuard::Token life = m_life.token();
    if (n < 0) {
        m_host.display("! Data: Receive error " + std::to_string(data.LastError()));
        if (life.alive() && running()) {
            data.ShutDown(2);
        }
        return false;
    }
    const auto total = static_cast<std::size_t>(n);
    std::size_t accepted = 0;
    bool go = true;
    while (accepted < total && go) {
        go = progress();
        if (!life.alive() || !running()) {
            return false;
        }
        if (go) {
            const std::size_t len = std::min(kReceiveChunk, total - accepted);
            accepted += len;
            m_byteCount += static_cast<std::int64_t>(len);
        }
    }
    if (!writeReceived(accepted)) {
        return false;
    }
    if (!go) {
        data.Close(); // asked to abort
        return false;
    }
    return true;
}

// The chunks announced so far go to the file in one write; false (the data connection shut)
// when it fails.
bool FtpTransfer::writeReceived(std::size_t length) {
    if (length == 0 || std::fwrite(m_buffer.data(), 1, length, m_localFile.get()) == length) {
        return true;
    }
    m_error = "426 Error writing local file " + m_localFileName + ": " + std::strerror(errno);
    m_errorLocal = true;
    const LifeGuard::Token life = m_life.token();
    m_host.display("! Error writing local file");
    if (life.alive() && running()) {
        m_host.dataSocket().ShutDown(2);
    }
    return false;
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
    m_dataOpen = false;
    closeLocalFile();
    m_ends.data = true;
    m_dataCloseCode = error;
    checkEnd();
}

// ---- sending ----

void FtpTransfer::postCall(void (FtpTransfer::*call)(), int delayMs) {
    m_life.post(
        [this, call] {
            if (running()) {
                (this->*call)();
            }
        },
        delayMs);
}

void FtpTransfer::startSending() {
    if (m_phase != Phase::Accepted) {
        return; // both the 150 and the data connection asked for it
    }
    setPhase(Phase::Sending);
    sendNextBlock();
}

void FtpTransfer::sendNextBlock() {
    // A block the socket took whole leaves room for the next one at once: a few go out per
    // event, which counts where the event loop turns only now and then (while the archive
    // being sent is still packed, the packer lets it turn every few milliseconds).
    const LifeGuard::Token life = m_life.token();
    for (int block = 0; block < kBlocksPerEvent; ++block) {
        if (!sendBlock() || !life.alive() || m_phase != Phase::Sending ||
            m_host.dataSocket().BufferedByteCount() != 0) {
            return;
        }
    }
}

bool FtpTransfer::sendBlock() {
    if (m_stopped || !m_localFile || m_waitingForTokens || m_waitingForGrowth) {
        return false;
    }
    // A block is as large as the socket takes in one go on a fast link: nobody on the other
    // side sees the block size, and each block costs a progress report, a read and a send.
    std::size_t block = std::min(m_sendBlock, m_buffer.size());
    if (m_growing) {
        const std::int64_t ready = growingReady(block);
        if (ready <= 0) {
            return false;
        }
        block = static_cast<std::size_t>(ready);
    }
    if (m_rate.capped() && m_phase == Phase::Sending) {
        const long long now = tickCountMs();
        // The last block waits only for what is left, and the end for no more than a byte.
        const std::int64_t size = m_growing ? m_growing->settled() : m_uploadSize;
        const std::int64_t left = std::max<std::int64_t>(size - m_byteCount, 1);
        const std::int64_t wanted =
            std::min({static_cast<std::int64_t>(block), m_rate.burst(), left});
        const std::int64_t allowed = m_rate.available(now);
        if (allowed < wanted) {
            waitForTokens(m_rate.msUntil(wanted, now));
            return false;
        }
        block = std::min(block, static_cast<std::size_t>(allowed));
    }
    const LifeGuard::Token life = m_life.token();
    if (!progress()) {
        if (life.alive() && running() && m_stopped) {
            m_host.dataSocket().Close();
        }
        return false;
    }
    TAsyncSocket& data = m_host.dataSocket();
    const std::size_t n = std::fread(m_buffer.data(), 1, block, m_localFile.get());
    if (n > 0) {
        m_byteCount += static_cast<std::int64_t>(n);
        m_rate.take(static_cast<std::int64_t>(n));
        if (data.Send(m_buffer.data(), n) < 0) {
            m_host.display("! Error #" + std::to_string(data.LastError()) + " sending data");
            if (life.alive() && running()) {
                data.Close();
            }
            return false;
        }
        m_sendBlock = data.BufferedByteCount() == 0 ? std::min(block * 2, m_buffer.size())
                                                    : std::max(block / 2, kSmallestSendBlock);
        return true;
    }
    if (std::ferror(m_localFile.get()) != 0) {
        const std::string message = std::strerror(errno);
        m_error = "426 Error reading file " + m_localFileName + ": " + message;
        m_errorLocal = true;
        m_host.display("! Error reading file FileReadError: " + message);
        if (life.alive() && running()) {
            data.Close();
        }
        return false;
    }
    if (m_growing && m_growing->state() != GrowingFile::State::Complete) {
        // The end of the file is not the end of the archive: it was cut behind our back.
        m_error = "426 Error reading file " + m_localFileName + ": it ended before its writer did";
        m_errorLocal = true;
        m_host.display("! " + m_error);
        data.Close();
        return false;
    }
    setPhase(Phase::ClosingDown);
    m_closeDownDeadline = tickCountMs() + kCloseDownMs;
    postCall(&FtpTransfer::closeDownCheck, 0);
    return false;
}

void FtpTransfer::closeDownCheck() {
    if (m_phase != Phase::ClosingDown) {
        return;
    }
    TAsyncSocket& data = m_host.dataSocket();
    if (data.BufferedByteCount() == 0) {
        data.ShutDown(1);
        setPhase(Phase::SendShut);
        return;
    }
    if (tickCountMs() > m_closeDownDeadline) {
        // Shutting the send side now would drop the rest and pass for a complete upload.
        m_error = "426 Upload stalled: " + std::to_string(data.BufferedByteCount()) +
                  " bytes could not be sent";
        m_errorLocal = false;
        data.Abort();
        return;
    }
    // A closed control connection ends the request, and with it the transfer and this check.
    if (data.State() == TSocketState::wsConnected) {
        postCall(&FtpTransfer::closeDownCheck, kCloseDownPollMs);
    }
}

// ---- a file still being written ----

std::int64_t FtpTransfer::growingReady(std::size_t block) {
    switch (m_growing->state()) {
    case GrowingFile::State::Failed: {
        // What was sent is no part of any archive: the upload ends as our own failure.
        m_error = "426 The archive " + m_localFileName + " was not completed";
        m_errorLocal = true;
        m_host.display("! " + m_error);
        m_host.dataSocket().Close();
        return -1;
    }
    case GrowingFile::State::Complete:
        // The file is whole: what lies past the settled length is its end.
        return static_cast<std::int64_t>(block);
    case GrowingFile::State::Growing:
        break;
    }
    const std::int64_t ready = m_growing->settled() - m_byteCount;
    if (ready > 0) {
        return std::min(ready, static_cast<std::int64_t>(block));
    }
    m_waitingForGrowth = true;
    m_host.noteActivity();
    postCall(&FtpTransfer::grown, kGrowthPollMs);
    return 0;
}

void FtpTransfer::grown() {
    if (!m_waitingForGrowth) {
        return;
    }
    m_waitingForGrowth = false;
    m_host.noteActivity();
    sendNextBlock();
}

// ---- the cap ----

// The bucket holds the transfer back: an upload sends nothing more, a download's socket is
// held (by the caller). Both carry on from a timer, and this wait is no silence of the server.
void FtpTransfer::waitForTokens(long long ms) {
    m_waitingForTokens = true;
    m_host.noteActivity();
    postCall(&FtpTransfer::tokensBack, static_cast<int>(std::clamp(ms, 1LL, kLongestTokenWaitMs)));
}

void FtpTransfer::tokensBack() {
    if (!m_waitingForTokens) {
        return;
    }
    m_waitingForTokens = false;
    m_host.noteActivity();
    if (!upload()) {
        // The socket reports what waits (and a close) from the event loop.
        m_host.dataSocket().HoldReceive(false);
    } else if (m_phase == Phase::Sending) {
        sendNextBlock();
    }
}

// ---- progress and the end ----

// Reports the byte count; false when the transfer is to stop (asked to, or ended meanwhile).
// The caller looks at its own token before it touches the transfer again.
bool FtpTransfer::progress() {
    m_host.noteActivity();
    const LifeGuard::Token life = m_life.token();
    std::string failure;
    const bool go = m_host.progress(m_byteCount, failure);
    if (!life.alive() || !running()) {
        return false;
    }
    if (!failure.empty()) {
        noteFailure(failure);
    }
    if (!go) {
        // The caller closes the data connection once it has put away what it holds.
        m_stopped = true;
        m_host.display("! Abort requested");
        return false;
    }
    return true;
}

void FtpTransfer::checkEnd() {
    if (!running() || !m_ends.reply || !m_ends.data) {
        return;
    }
    const LifeGuard::Token life = m_life.token();
    m_host.display(ftpTransferStatistics(bytesMoved(), tickCountMs() - m_startMs, upload()));
    if (!life.alive() || !running()) {
        return;
    }
    if (upload() && m_phase != Phase::SendShut && !m_stopped) {
        noteFailure("426 Data connection closed before the whole file was sent");
    }
    if (!m_error.empty() && m_errorLocal) {
        m_host.failLocal(m_error);
    } else if (!m_error.empty()) {
        m_host.fail(m_error);
    } else if (m_stopped) {
        // The local file is incomplete, whatever the server thinks of the transfer.
        m_host.fail("426 Transfer aborted.");
    } else if (m_dataCloseCode != 0) {
        m_host.finish(m_dataCloseCode,
                      "Data connection closed. " + winsockErrorText(m_dataCloseCode));
    } else {
        m_host.finish(0, std::string());
    }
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
