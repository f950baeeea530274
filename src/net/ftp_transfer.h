#pragma once

#include "base/page_buffer.h"
#include "net/ftp_reply_reader.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vaultry {

class TFtpClient;

// One RETR, LIST or STOR of TFtpClient, from the local file's opening to the request's end.
// The client owns the control and data connections and routes their events here while the
// transfer runs; the transfer owns the local file, the byte count and the rules that decide
// how the transfer ends.
//
// The lifecycle (one way, traced by setPhase):
//   Prepared -> [WaitingForData] -> Requested -> Accepted -> [Sending -> ClosingDown -> SendShut]
//   and from any of them -> Ended.
// A transfer completes only when both its final reply and the data connection's close are in,
// and these two arrive in either order: they are the one pair kept beside the phase.
class FtpTransfer : public std::enable_shared_from_this<FtpTransfer> {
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

    FtpTransfer(TFtpClient& client, Direction direction);
    ~FtpTransfer();
    FtpTransfer(const FtpTransfer&) = delete;
    FtpTransfer& operator=(const FtpTransfer&) = delete;

    static const char* phaseName(Phase phase);

    Phase phase() const { return m_phase; }
    bool running() const { return m_phase != Phase::Ended; }
    bool upload() const { return m_direction == Direction::Upload; }
    std::int64_t byteCount() const { return m_byteCount; }
    // The final reply of a download came and only the rest of its data is still on its way.
    bool awaitsOnlyData() const;

    // Opens the local file (created empty for a download); false with the reason otherwise.
    bool open(std::string& failure);
    void waitForData(); // Prepared -> WaitingForData
    void requested();   // the command is about to go out
    // Ends the transfer with its request: the file is closed, posted calls find it Ended.
    void end();
    // The client is going away: the transfer ends and never reaches it again.
    void detach();

    // ---- events routed by the client while the transfer runs ----
    void onReply(const FtpReplyLine& line);
    void onDataOpen();
    // False when the transfer takes no data (the client then reads and drops it).
    bool onDataAvailable();
    void onDataSent();
    void onDataClosed(int error);
    // A local or socket failure that must fail the transfer, whatever the server says.
    void noteFailure(const std::string& text);

private:
    void setPhase(Phase phase);
    void onFirstReply(const FtpReplyLine& line);
    void onFinalReply(const FtpReplyLine& line);
    void failWith(const FtpReplyLine& line);
    bool receiveBlock();
    void startSending();
    void sendNextBlock();
    void closeDownCheck();
    bool progress();
    void checkEnd();
    void closeLocalFile();
    void postCall(void (FtpTransfer::*call)(), int delayMs);

    // Re-entrancy: OnProgress (and the trace) may end the request, start another or delete the
    // client while the transfer waits for it. An entry point that calls out keeps the transfer
    // alive with shared_from_this; every way out (request end, a new transfer, the client's
    // destructor) sets Ended first, and m_client is cleared when the client goes. So one phase
    // check after a call-out says whether the transfer may go on, and posted calls hold only a
    // weak handle.
    TFtpClient* m_client;
    const Direction m_direction;
    Phase m_phase = Phase::Prepared;
    struct Ends {
        bool reply = false; // the final 226/250 came
        bool data = false;  // the data connection closed
    } m_ends;
    bool m_stopped = false; // OnProgress asked to stop: nothing more goes to or from the file
    int m_dataCloseCode = 0;
    std::string m_error; // a local failure (file write/read, stall) that fails the transfer
    std::int64_t m_byteCount = 0;
    long long m_startMs = 0;
    long long m_closeDownDeadline = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_localFile{nullptr, &std::fclose};
    PageBuffer m_buffer;     // a download's receive buffer, an upload's largest block
    std::size_t m_sendBlock; // the next upload block: what the socket took last time
};

} // namespace vaultry
