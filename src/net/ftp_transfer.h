#pragma once

#include "base/growing_file.h"
#include "base/life_guard.h"
#include "base/page_buffer.h"
#include "net/ftp_reply_reader.h"
#include "net/rate_limit.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace vaultry {

class TAsyncSocket;

// What a transfer needs of the client it runs for, and nothing more: the data connection, the
// trace, the request's silence clock, the progress report, and the end of the request.
//
// Each call but dataSocket() and noteActivity() may run the owner's handlers, and a handler
// may end the request, start another one or delete the client (and with it the transfer).
class FtpTransferHost {
public:
    virtual TAsyncSocket& dataSocket() = 0;
    // A trace remark ("! ...").
    virtual void display(const std::string& msg) = 0;
    // A sign of life: the request's silence counts from now.
    virtual void noteActivity() = 0;
    // Reports the byte count; false when the owner asked to stop. A handler that failed also
    // stops the transfer, with `failure` saying why.
    virtual bool progress(std::int64_t count, std::string& failure) = 0;
    // Ends the request with `code` (0: the transfer is complete); a failure's `text` is its
    // message. The reply line, if a reply says it, is the server's own.
    virtual void finish(int code, const std::string& text) = 0;
    // Ends the request with a failure no reply says (a local file, a stall, TLS): `line`, which
    // starts with its code, stands as the reply line and the message.
    virtual void fail(const std::string& line) = 0;
    // The same for a failure of the local file (open, read, write, disk full): it stands
    // whatever the server says after the data connection was dropped for it.
    virtual void failLocal(const std::string& line) = 0;

protected:
    ~FtpTransferHost() = default;
};

// The trace line that ends a transfer: "! N bytes received in 120 milliseconds", or from 5 s on
// "! N bytes sent in 7 seconds (B Bytes/sec)".
std::string ftpTransferStatistics(std::int64_t bytes, long long ms, bool sent);

// One RETR, LIST or STOR, from the local file's opening to the request's end. The host owns the
// control and data connections and routes their events here while the transfer runs; the
// transfer owns the local file, the byte count and the rules that decide how the transfer ends.
//
// The lifecycle (one way, traced by setPhase):
//   Prepared -> [WaitingForData] -> Requested -> Accepted -> [Sending -> ClosingDown -> SendShut]
//   and from any of them -> Ended.
// A transfer completes only when both its final reply and the data connection's close are in,
// and these two arrive in either order: they are the one pair kept beside the phase.
class FtpTransfer {
public:
    enum class Direction { Download, Upload };
    enum class Phase {
        Prepared,       // local file open, nothing sent yet
        WaitingForData, // passive upload: STOR goes out once the data connection is up
        Requested,      // RETR/LIST/STOR sent; the server has not accepted it yet
        Accepted,       // 1xx in: a download receives, an upload waits for its data connection
        Sending,        // upload blocks go out
        ClosingDown, // the file was read whole; the send buffer drains before the send side shuts
        SendShut,    // the whole upload was handed over and the send side shut
        Ended,       // the request ended, either way: nothing touches the transfer any more
    };
    // How the local file is held against other programs while the transfer runs.
    enum class FileLock { None, Shared, Exclusive };

    // startAt: the position in the file where the transfer begins (a resumed one above 0);
    // maxRate: bytes per second the transfer may move, 0 for no cap; growing: an upload's file
    // while it is still being written (TFtpClient::GrowingSource), null for a finished one.
    FtpTransfer(FtpTransferHost& host, Direction direction, std::string localFile, FileLock lock,
                std::int64_t startAt = 0, std::int64_t maxRate = 0,
                std::shared_ptr<const GrowingFile> growing = nullptr);
    ~FtpTransfer();
    FtpTransfer(const FtpTransfer&) = delete;
    FtpTransfer& operator=(const FtpTransfer&) = delete;

    static const char* phaseName(Phase phase);

    Phase phase() const { return m_phase; }
    bool running() const { return m_phase != Phase::Ended; }
    bool upload() const { return m_direction == Direction::Upload; }
    // The position in the file: startAt plus the bytes moved.
    std::int64_t byteCount() const { return m_byteCount; }
    std::int64_t bytesMoved() const { return m_byteCount - m_startAt; }
    // The final reply of a download came and only the rest of its data is still on its way.
    bool awaitsOnlyData() const;

    // Opens the local file (created empty for a download from 0; for a resumed download kept
    // and cut to startAt; an upload read from startAt); false with the reason otherwise.
    bool open(std::string& failure);
    void waitForData(); // Prepared -> WaitingForData
    void requested();   // the command is about to go out
    // Ends the transfer with its request: the file is closed, posted calls find it Ended.
    void end();

    // ---- events routed by the host while the transfer runs ----
    void onReply(const FtpReplyLine& line);
    // The data connection is up (connected, or accepted); also before the transfer began.
    void onDataOpen();
    // False when the transfer takes no data (the host then reads and drops it).
    bool onDataAvailable();
    void onDataSent();
    void onDataClosed(int error);
    // A local or socket failure that must fail the transfer, whatever the server says.
    void noteFailure(const std::string& text, bool local = false);

private:
    void setPhase(Phase phase);
    void onFirstReply(const FtpReplyLine& line);
    void onFinalReply(const FtpReplyLine& line);
    bool receiveBlock();
    bool writeReceived(std::size_t length);
    void startSending();
    void sendNextBlock();
    // One block out; false when none went (a wait began, the file ended, or it failed).
    bool sendBlock();
    void closeDownCheck();
    void waitForTokens(long long ms);
    void tokensBack();
    // How much of a growing file may be sent now: 0 while more is to come (a wait has begun),
    // -1 when the file failed (the transfer is failing), otherwise the most it may read.
    std::int64_t growingReady(std::size_t block);
    void grown();
    bool openFile(std::string& failure);
    bool seekToStart(std::string& failure);
    bool progress();
    void checkEnd();
    void closeLocalFile();
    void postCall(void (FtpTransfer::*call)(), int delayMs);

    // Re-entrancy: a call to the host (or a close of the data connection, which reports itself
    // at once) may end the transfer, or delete it with its client. Code that has work left
    // after such a call takes a token of m_life first and stops when it reads gone; every way
    // out that leaves the transfer in place sets Ended first, so one phase check then says
    // whether it may go on. Posted calls are guarded the same way.
    FtpTransferHost& m_host;
    const Direction m_direction;
    const std::string m_localFileName;
    const FileLock m_lock;
    Phase m_phase = Phase::Prepared;
    struct Ends {
        bool reply = false; // the final 226/250 came
        bool data = false;  // the data connection closed
    } m_ends;
    bool m_dataOpen = false; // the data connection is up
    bool m_stopped = false;  // OnProgress asked to stop: nothing more goes to or from the file
    int m_dataCloseCode = 0;
    std::string m_error;       // a local failure (file write/read, stall) that fails the transfer
    bool m_errorLocal = false; // m_error is about the local file
    const std::int64_t m_startAt;
    std::int64_t m_byteCount = 0;
    long long m_startMs = 0;
    long long m_closeDownDeadline = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_localFile{nullptr, &std::fclose};
    PageBuffer m_buffer;     // a download's receive buffer, an upload's largest block
    std::size_t m_sendBlock; // the next upload block: what the socket took last time
    // The cap: an upload sends no more than the bucket holds and waits on a timer for the rest;
    // a download holds the data socket's reading meanwhile. Either wait counts as activity,
    // since it is ours and not the server's silence.
    const std::int64_t m_maxRate;
    std::int64_t m_uploadSize = 0; // the local file's size when the upload began
    RateLimit m_rate;
    bool m_waitingForTokens = false;
    std::shared_ptr<const GrowingFile> m_growing;
    bool m_waitingForGrowth = false;
    LifeGuard m_life; // last: gone before anything else of the transfer
};

} // namespace vaultry
