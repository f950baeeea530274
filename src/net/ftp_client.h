#pragma once

#include "base/life_guard.h"
#include "base/silence_timer.h"
#include "net/async_socket.h"
#include "net/ftp_reply_reader.h"
#include "net/ftp_transfer.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaultry {

// Usage errors ("FTP component not ready", "HostDirName empty", ...). Blocking calls turn them
// into false (with the text in ErrorMessage()); asynchronous ones let them through.
class FtpException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    static const char* ClassName() { return "FtpException"; }
};

enum class TFtpState {
    ftpNotConnected,    // control connection just closed
    ftpReady,           // idle; a request may start
    ftpInternalReady,   // between two steps of one request
    ftpDnsLookup,       // resolving HostName
    ftpConnected,       // banner 220 received
    ftpAbort,           // abort under way
    ftpInternalAbort,   // not entered by the operations here
    ftpWaitingBanner,   // TCP connect issued, waiting for the banner
    ftpWaitingResponse, // command sent, waiting for its final reply
    ftpPasvReady,       // 227 received for PASV
};

// Request types, in their fixed order (the numbers are part of the interface).
enum class TFtpRequest {
    ftpNone,                // 0
    ftpOpenAsync,           // 1
    ftpUserAsync,           // 2
    ftpPassAsync,           // 3
    ftpCwdAsync,            // 4
    ftpConnectAsync,        // 5
    ftpReceiveAsync,        // 6
    ftpDirAsync,            // 7
    ftpLsAsync,             // 8
    ftpPortAsync,           // 9
    ftpGetAsync,            // 10
    ftpDirectoryAsync,      // 11
    ftpListAsync,           // 12
    ftpSystemAsync,         // 13
    ftpSystAsync,           // 14
    ftpQuitAsync,           // 15
    ftpSizeAsync,           // 16
    ftpTransmitAsync,       // 17
    ftpPutAsync,            // 18
    ftpAppendAsync,         // 19
    ftpFileSizeAsync,       // 20
    ftpRqAbort,             // 21
    ftpMkdAsync,            // 22
    ftpRmdAsync,            // 23
    ftpRenameAsync,         // 24
    ftpDeleAsync,           // 25
    ftpRenAsync,            // 26
    ftpRenToAsync,          // 27
    ftpRenFromAsync,        // 28
    ftpDeleteAsync,         // 29
    ftpMkdirAsync,          // 30
    ftpRmdirAsync,          // 31
    ftpPwdAsync,            // 32
    ftpQuoteAsync,          // 33
    ftpCDupAsync,           // 34
    ftpDoQuoteAsync,        // 35
    ftpTransmitUniqueAsync, // 36
    ftpTypeSetAsync,        // 37
    ftpRestAsync,           // 38
    ftpRestGetAsync,        // 39
    ftpRestartGetAsync,     // 40
    ftpRestPutAsync,        // 41
    ftpRestartPutAsync,     // 42
    ftpGetUniqueAsync,      // 43
    ftpPutUniqueAsync,      // 44
    ftpMdtmAsync,           // 45
    ftpMdtmyyAsync,         // 46
    ftpAbortXferAsync,      // 47
    ftpNlstAsync,           // 48
    ftpStatAsync,           // 49
    ftpFeatAsync,           // 50
    ftpMlstAsync,           // 51
    ftpMlsdAsync,           // 52
    ftpAcctAsync,           // 53
    ftpNoopAsync,           // 54
    ftpAlloAsync,           // 55
    ftpSiteAsync,           // 56
};

// The steps a request is made of, in the order they run.
enum class TFtpFct {
    ftpFctOpen,
    ftpFctAuth, // AUTH TLS, then the control connection turns to TLS
    ftpFctPbsz, // PBSZ 0
    ftpFctProt, // PROT P: data connections in TLS too
    ftpFctUser,
    ftpFctPass,
    ftpFctAcct,
    ftpFctCwd,
    ftpFctTypeSet,
    ftpFctPort,
    ftpFctRest, // REST RestartAt, right before the transfer command it applies to
    ftpFctGet,
    ftpFctPut,
    ftpFctAppend,
    ftpFctDir,
    ftpFctRenFrom,
    ftpFctRenTo,
    ftpFctDele,
    ftpFctSize,
    ftpFctQuit,
    ftpFctNone,
};

// ftpWaitUsingSleep is kept for callers that set it; it changes nothing any more, since every
// blocking call now wakes on the first event instead of polling in slices.
enum class TFtpOption { ftpAcceptLF, ftpWaitUsingSleep };
enum class TFtpShareMode {
    ftpShareCompat,
    ftpShareExclusive,
    ftpShareDenyWrite,
    ftpShareDenyRead,
    ftpShareDenyNone
};
enum class TFtpConnectionType { ftpDirect, ftpProxy, ftpSocks4, ftpSocks4A, ftpSocks5 };

const char* ftpStateName(TFtpState state);

// An FTP client driven by the Qt event loop of the thread that created it: one control
// connection, the driver that runs a request's steps over it, and at most one transfer
// (FtpTransfer) over the data connection. Every operation exists as an asynchronous request
// (...Async, ending with OnRequestDone) and as a blocking call that keeps the event loop
// turning until the request ends or Timeout strikes.
//
// Usable as a base class: a derived client installs its own OnRequestDone/OnSessionClosed.
class TFtpClient : public QObject, private FtpTransferHost {
public:
    explicit TFtpClient(QObject* parent = nullptr);
    ~TFtpClient() override;
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    // ---- settings ----
    std::string HostName;
    std::string Port = "ftp";
    std::string UserName;
    std::string PassWord;
    std::string Account;
    std::string HostDirName;
    std::string HostFileName;  // RETR, STOR, DELE, RNFR; LIST argument when not empty
    std::string LocalFileName; // local file of RETR, LIST, STOR; the new name for RNTO
    bool Binary = true;
    bool Passive = false; // forced on for every ConnectionType but ftpDirect
    int Timeout = 15;     // seconds of silence that end a request; 0 or less: no limit
    // Bytes per second a transfer (upload, download or listing) may move; 0 or less: no cap.
    // Time spent held back by the cap is not silence.
    std::int64_t MaxRate = 0;
    // An upload of a file that is still being written: no byte beyond its settled length is
    // read, a wait for more is no silence of the server, and the upload ends only once the file
    // is complete. One that failed ends the upload with a local failure. Null: a finished file.
    std::shared_ptr<const GrowingFile> GrowingSource;
    unsigned DataPortRangeStart = 0;
    unsigned DataPortRangeEnd = 0;
    std::string LocalAddr = "0.0.0.0";
    std::set<TFtpOption> Options{TFtpOption::ftpAcceptLF};
    TFtpShareMode ShareMode = TFtpShareMode::ftpShareExclusive;
    TFtpConnectionType ConnectionType = TFtpConnectionType::ftpDirect;
    // Where a transfer resumes. Above 0, Get and Put send "REST n" first; a download keeps the
    // local file's first n bytes (cut to n) and writes on from there, an upload reads the local
    // file from n. Append reads from n too, but sends no REST.
    std::int64_t RestartAt = 0;
    // Explicit FTPS: AUTH TLS right after the banner, then PBSZ 0 and PROT P, so that the login
    // and every data connection run over TLS. A server that refuses ends the session before
    // USER. The certificates are checked against TlsCaFile, or the system's CA store when it
    // is empty, and must name HostName. TlsCheck, when set, decides on the control
    // connection's certificate instead (it may ask the user: the request's time-out stands
    // still meanwhile); PBSZ waits for its answer. Data connections must show the certificate
    // the control connection was trusted with.
    bool UseTls = false;
    std::string TlsCaFile;
    TlsCertificateCheck TlsCheck;

    // ---- results ----
    int ReplyCode() const { return m_replyCode; }
    const std::string& ReplyLine() const { return m_replyLine; }
    const std::string& ReplyLog() const { return m_replyLog; }
    const std::string& ErrorMessage() const { return m_errorMessage; }
    int RequestError() const { return m_requestError; }
    bool Connected() const { return m_connected; }
    TFtpState State() const { return m_state; }
    TFtpRequest RequestType() const { return m_requestType; }
    // The position in the file of the current or last transfer: RestartAt plus the bytes moved
    // (64-bit all the way). OnProgress reports the same position.
    std::int64_t ByteCount() const { return m_transfer ? m_transfer->byteCount() : 0; }
    // Only the bytes moved over the data connection of the current or last transfer.
    std::int64_t BytesMoved() const { return m_transfer ? m_transfer->bytesMoved() : 0; }
    // The size a SIZE request read: -1 until one succeeds.
    std::int64_t FileSize() const { return m_fileSize; }

    // ---- events ----
    // Once per request, never inside the step that ended it: from the event loop for an
    // asynchronous request; a blocking call and Abort deliver it before they return, so that
    // the caller sees the outcome (and what its handler shows) before doing anything else.
    std::function<void(TFtpClient& sender, TFtpRequest rq, int errCode)> OnRequestDone;
    std::function<void(TFtpClient& sender, int errCode)> OnSessionClosed;
    // Before every received chunk and every sent block; set abort to stop the transfer.
    std::function<void(TFtpClient& sender, std::int64_t count, bool& abort)> OnProgress;
    // Trace: "> " command sent, "< " reply line, "! " remark.
    std::function<void(TFtpClient& sender, const std::string& msg)> OnDisplay;
    // When set, usage errors go here instead of being thrown.
    std::function<void(TFtpClient& sender, const std::string& msg)> OnError;
    // An exception thrown by one of the handlers above while the client handled an event.
    std::function<void(TFtpClient& sender, const std::exception& e)> OnBgException;
    std::function<void(TFtpClient& sender, TFtpState from, TFtpState to)> OnStateChange;

    // ---- asynchronous requests ----
    void ConnectAsync(); // open, USER, PASS, ACCT
    void CwdAsync();
    void TypeSetAsync();
    void GetAsync();    // PASV/PORT, [REST RestartAt], RETR HostFileName -> LocalFileName
    void DirAsync();    // PASV/PORT, LIST [HostFileName] -> LocalFileName, byte for byte
    void PutAsync();    // PASV/PORT, [REST RestartAt], STOR HostFileName <- LocalFileName
    void AppendAsync(); // PASV/PORT, APPE HostFileName <- LocalFileName from RestartAt
    void SizeAsync();   // SIZE HostFileName -> FileSize()
    void RenAsync();    // RNFR HostFileName, RNTO LocalFileName
    void DeleAsync();
    void QuitAsync();

    // ---- blocking calls: true when the request ended with RequestError() 0 ----
    // The request's OnRequestDone has run when they return.
    bool Connect();
    bool Cwd();
    bool TypeSet();
    bool Get();
    bool Dir();
    bool Put();
    bool Append();
    bool Size();
    bool Ren();
    bool Dele();
    bool Quit();
    // Drops both connections at once (nothing sent); a request under way ends with 426, and its
    // OnRequestDone has run when Abort returns.
    bool Abort();
    // The request whose OnRequestDone runs (or ran last) was ended by the caller (Abort, or
    // QuitAsync while it ran), not by a fault: it was asked for, so it is no error to show.
    bool AbortRequested() const { return m_doneAborted; }
    // The last request failed for TLS (a certificate, a handshake, AUTH TLS, PBSZ or PROT
    // refused, a data connection's TLS): ErrorMessage() is then the whole story, in the form
    // "TLS with HOST failed: REASON".
    bool TlsFailed() const { return m_tlsFailed; }
    // The last request failed because the server would not resume: REST answered with anything
    // but 350, or the RETR, STOR or APPE that resumes refused before any data moved (a server
    // that allows no restart of uploads answers 350 to REST and then 451).
    bool RestRefused() const { return m_restRefused; }
    // The last request failed on our side: the local file could not be opened, read or
    // written (disk full). ErrorMessage() then says so, whatever the server answered after
    // we dropped the data connection for it. Trying again does not help.
    bool LocalFailure() const { return m_localFailure; }

    // Ends the running request as timed out (kTimeoutText), both connections dropped: for a
    // caller whose own wait ran out. The silence timer does the same by itself.
    void TimeOut();
    // The text of a request that Timeout seconds of silence ended.
    static constexpr const char* kTimeoutText = "426 Timeout";

protected:
    // The trace; derived clients may add their own remarks.
    void display(const std::string& msg) override;

private:
    // Re-entrancy: any handler (OnRequestDone, OnSessionClosed, OnProgress, OnDisplay,
    // OnStateChange) may delete the client, and a blocking call's wait runs any of them. Where
    // the client still has work after calling one, it takes a token of m_life first and stops
    // once that reads gone; the transfer has the same rule for itself (ftp_transfer.h).
    using StepHandler = void (TFtpClient::*)(const FtpReplyLine&);

    static std::uint32_t fctBit(TFtpFct fct) { return 1u << static_cast<unsigned>(fct); }
    // The REST step when the next RETR or STOR resumes, or when the server may still hold the
    // position of a REST whose transfer never went out (it is then reset with REST 0, or a
    // plain STOR would write from there).
    std::uint32_t restBit() const {
        return RestartAt > 0 || m_restPending ? fctBit(TFtpFct::ftpFctRest) : 0;
    }

    // requests, blocking calls, abort and the time-out (ftp_client.cpp)
    void setState(TFtpState state);
    void usageError(const std::string& text);
    void setErrorMessage(const std::string& text);
    void checkArgument(const char* field, const std::string& value);
    void checkReady();
    bool blockingCall(void (TFtpClient::*start)());
    void singleRequest(TFtpRequest rq, const std::string& command, std::vector<int> accepted,
                       TFtpFct fct, StepHandler handler = &TFtpClient::onStepReply);
    void reportBgException(const std::exception& e);
    // Every request, blocking or not, runs under one silence timer: Timeout seconds without a
    // reply byte, a data byte or a drained send buffer end it with kTimeoutText.
    void beginRequest(TFtpRequest rq, bool highLevel);
    void noteActivity() override;
    void dropConnections();

    // the request engine: steps, replies judged, the end and its completion
    // (ftp_request_engine.cpp)
    void highLevelAsync(TFtpRequest rq, std::uint32_t fcts);
    void nextStep();
    void runStep(TFtpFct fct);
    void sendCommand(const std::string& command, std::vector<int> accepted, TFtpFct fct,
                     StepHandler handler);
    void judgeReply(const FtpReplyLine& line);
    void onStepReply(const FtpReplyLine& line);
    void onQuitReply(const FtpReplyLine& line);
    void onRestReply(const FtpReplyLine& line);
    void onSizeReply(const FtpReplyLine& line);

    // TLS: AUTH TLS, PBSZ and PROT P, the certificate's verdict, and the one message of every
    // TLS failure (ftp_tls.cpp)
    void onAuthReply(const FtpReplyLine& line);
    void onProtectionReply(const FtpReplyLine& line);
    TlsVerdict checkCertificate(const TlsCertificate& peer);
    // The request fails for TLS, with `text` as its message whatever was noted before.
    void failForTls(const std::string& text);
    // The message of a request that went silent: a handshake that hangs is a TLS failure.
    void noteTimeout();
    void onDataTlsFailure();
    void stepDone();
    void endRequest(int error);
    void endRequest(int error, int eventError);
    void failRequest(const std::string& replyLine, int replyCode, int error);
    void postRequestDone(TFtpRequest rq, int errCode);
    void deliverRequestDone();
    void deliverPendingDone();

    // the control connection's events: open, replies read, close (ftp_control_connection.cpp)
    void stepOpen();
    void onControlDnsDone(int error);
    void onControlConnected(int error);
    void onControlData(int error);
    void handleLine(const FtpReplyLine& line);
    void onControlClosed(int error);
    void endAfterClose(int error);

    // the transfer steps and what the transfer may ask of the client (ftp_data.cpp), and the
    // data connection (ftp_data_port.cpp)
    void resetDataSocket();
    void stepPort();
    bool listenForData(std::string& failure);
    bool passiveEndpoint(std::string& failure, std::uint16_t& port);
    bool beginTransfer(FtpTransfer::Direction direction, std::int64_t startAt, bool resuming);
    bool connectPassiveData(int failCode);
    void requestTransfer(const std::string& command, TFtpFct fct);
    void stepDownload(TFtpFct fct);
    void stepRest();
    void stepUpload(TFtpFct fct);
    std::string uploadCommand() const; // STOR or APPE HostFileName, by the step under way
    void onTransferReply(const FtpReplyLine& line);
    bool transferRunning() const { return m_transfer && m_transfer->running(); }
    void onDataSessionAvailable(int error);
    void onDataConnected(int error);
    void onDataAvailable(int error);
    void onDataSent(int error);
    void onDataClosed(int error);
    void drainData();
    TAsyncSocket& dataSocket() override { return m_data; }
    bool progress(std::int64_t count, std::string& failure) override;
    void finish(int code, const std::string& text) override;
    void fail(const std::string& line) override;
    void failLocal(const std::string& line) override;

    // ---- the control connection ----
    TAsyncSocket m_control;
    FtpReplyReader m_reader;
    TFtpState m_state = TFtpState::ftpReady;
    bool m_connected = false;
    int m_replyCode = 0;
    std::string m_replyLine;
    std::string m_replyLog;
    std::string m_errorMessage;
    std::string m_bgError; // text of an exception met while handling a socket event

    // ---- the request under way: its steps, time-out and completion ----
    TFtpRequest m_requestType = TFtpRequest::ftpNone;
    int m_requestError = 0;
    bool m_requestActive = false; // a request is under way and has not ended yet
    bool m_highLevel = false;     // the request is made of several steps
    std::uint32_t m_fctSet = 0;   // pending steps
    TFtpFct m_fctPrev = TFtpFct::ftpFctNone;
    TFtpFct m_fctCurrent = TFtpFct::ftpFctNone;
    bool m_stepFailed = false;
    std::vector<int> m_accepted;
    StepHandler m_stepHandler = nullptr;
    SilenceTimer m_silence;        // the running request's time-out, moved by any activity
    bool m_abortRequested = false; // the caller ended the running request
    bool m_tlsFailed = false;      // the request failed for TLS
    bool m_restRefused = false;    // the request failed because the server would not resume
    bool m_localFailure = false;   // the request failed on the local file
    bool m_restPasv = false;       // REST went out between a 227 and the transfer it applies to
    bool m_resuming = false;       // the transfer under way resumes (REST sent, or APPE)
    bool m_restPending = false;    // the server took a REST that no transfer command used yet
    std::int64_t m_fileSize = -1;
    bool m_doneAborted = false; // ...as the last delivered OnRequestDone says
    struct PendingDone {
        TFtpRequest rq;
        int errCode;
        bool aborted;
    };
    std::deque<PendingDone> m_pendingDone; // ended requests whose OnRequestDone has not run

    // ---- the data connection and the transfer over it ----
    TAsyncSocket m_data;
    bool m_dataTls = false; // the data connection runs TLS (PROT P)
    std::string m_pasvReply;
    unsigned m_nextDataPort = 0;
    std::unique_ptr<FtpTransfer> m_transfer; // the current or last transfer

    LifeGuard m_life; // last: gone before anything else of the client
};

} // namespace vaultry
