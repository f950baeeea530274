#include "net/ftp_client.h"

#include "base/enum_name.h"
#include "base/wait.h"
#include "net/ftp_command_line.h"

namespace vaultry {

namespace {

constexpr const char* kStateNames[] = {
    "ftpNotConnected", "ftpReady",         "ftpInternalReady", "ftpDnsLookup",       "ftpConnected",
    "ftpAbort",        "ftpInternalAbort", "ftpWaitingBanner", "ftpWaitingResponse", "ftpPasvReady",
};

} // namespace

const char* ftpStateName(TFtpState state) {
    return enumName(kStateNames, state);
}

TFtpClient::TFtpClient(QObject* parent) : QObject(parent), m_silence([this] { TimeOut(); }) {
    // A long transfer leaves the control connection idle for as long as it runs: the probes
    // keep it known to NAT boxes on the way (no NOOP goes out during a transfer).
    m_control.KeepAlive = true;
    m_control.OnDnsLookupDone = [this](int err) { onControlDnsDone(err); };
    m_control.OnSessionConnected = [this](int err) { onControlConnected(err); };
    m_control.OnDataAvailable = [this](int err) { onControlData(err); };
    m_control.OnSessionClosed = [this](int err) { onControlClosed(err); };
    m_control.OnBgException = [this](const std::exception& e) {
        // The socket drops the connection next; the close handler ends the request with this.
        m_bgError = e.what();
        reportBgException(e);
    };
    resetDataSocket();
}

// The transfer goes first (it is the last member): a transfer method still on the stack of a
// handler that deleted the client finds its token gone and touches nothing.
TFtpClient::~TFtpClient() = default;

// ---- small helpers ----

void TFtpClient::setState(TFtpState state) {
    if (state == m_state) {
        return;
    }
    TFtpState from = m_state;
    m_state = state;
    // Copies: a handler may delete the client, and with it the handler it runs in.
    if (auto handler = OnStateChange) {
        handler(*this, from, state);
    }
}

void TFtpClient::display(const std::string& msg) {
    if (auto handler = OnDisplay) {
        handler(*this, msg);
    }
}

void TFtpClient::reportBgException(const std::exception& e) {
    display(std::string("! ") + e.what());
    if (auto handler = OnBgException) {
        try {
            handler(*this, e);
        } catch (const std::exception&) {
            // A failing failure handler has nobody left to tell.
        }
    }
}

void TFtpClient::usageError(const std::string& text) {
    throw FtpException(text);
}

void TFtpClient::setErrorMessage(const std::string& text) {
    if (m_errorMessage.empty()) {
        m_errorMessage = text;
    }
}

void TFtpClient::checkArgument(const char* field, const std::string& value) {
    // Anything that becomes part of a command line must not be able to end it early.
    if (holdsControlCharacters(value)) {
        usageError(std::string(field) + " holds a line break or NUL character");
    }
}

void TFtpClient::checkReady() {
    if (m_state != TFtpState::ftpReady && m_state != TFtpState::ftpInternalReady &&
        m_state != TFtpState::ftpPasvReady) {
        usageError("FTP component not ready");
    }
    if (!m_connected) {
        usageError("FTP component not connected");
    }
}

// ---- requests ----

namespace {
// Runs a request starter; when the owner installed OnError, usage errors go there instead.
template <typename Start>
void guarded(TFtpClient& client,
             const std::function<void(TFtpClient&, const std::string&)>& onError, Start start) {
    if (!onError) {
        start();
        return;
    }
    try {
        start();
    } catch (const FtpException& e) {
        onError(client, e.what());
    }
}
} // namespace

void TFtpClient::ConnectAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("UserName", UserName);
        checkArgument("PassWord", PassWord);
        checkArgument("Account", Account);
        std::uint32_t tls = UseTls ? fctBit(TFtpFct::ftpFctAuth) | fctBit(TFtpFct::ftpFctPbsz) |
                                         fctBit(TFtpFct::ftpFctProt)
                                   : 0;
        highLevelAsync(TFtpRequest::ftpConnectAsync,
                       fctBit(TFtpFct::ftpFctOpen) | tls | fctBit(TFtpFct::ftpFctUser) |
                           fctBit(TFtpFct::ftpFctPass) | fctBit(TFtpFct::ftpFctAcct));
    });
}

void TFtpClient::CwdAsync() {
    guarded(*this, OnError, [this] {
        if (HostDirName.empty()) {
            usageError("HostDirName empty");
        }
        checkArgument("HostDirName", HostDirName);
        singleRequest(TFtpRequest::ftpCwdAsync, "CWD " + HostDirName, {200, 250, 257},
                      TFtpFct::ftpFctCwd);
    });
}

void TFtpClient::TypeSetAsync() {
    guarded(*this, OnError, [this] {
        singleRequest(TFtpRequest::ftpTypeSetAsync, Binary ? "TYPE I" : "TYPE A", {200},
                      TFtpFct::ftpFctTypeSet);
    });
}

void TFtpClient::GetAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        if (LocalFileName.empty()) {
            usageError("LocalFileName empty");
        }
        highLevelAsync(TFtpRequest::ftpGetAsync,
                       fctBit(TFtpFct::ftpFctPort) | restBit() | fctBit(TFtpFct::ftpFctGet));
    });
}

void TFtpClient::DirAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        if (LocalFileName.empty()) {
            usageError("LocalFileName empty");
        }
        highLevelAsync(TFtpRequest::ftpDirAsync,
                       fctBit(TFtpFct::ftpFctPort) | fctBit(TFtpFct::ftpFctDir));
    });
}

void TFtpClient::PutAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        if (LocalFileName.empty()) {
            usageError("LocalFileName empty");
        }
        highLevelAsync(TFtpRequest::ftpPutAsync,
                       fctBit(TFtpFct::ftpFctPort) | restBit() | fctBit(TFtpFct::ftpFctPut));
    });
}

void TFtpClient::SizeAsync() {
    guarded(*this, OnError, [this] {
        if (HostFileName.empty()) {
            usageError("HostFileName empty");
        }
        checkArgument("HostFileName", HostFileName);
        m_fileSize = -1;
        singleRequest(TFtpRequest::ftpSizeAsync, "SIZE " + HostFileName, {213}, TFtpFct::ftpFctSize,
                      &TFtpClient::onSizeReply);
    });
}

void TFtpClient::AppendAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        if (LocalFileName.empty()) {
            usageError("LocalFileName empty");
        }
        highLevelAsync(TFtpRequest::ftpAppendAsync,
                       fctBit(TFtpFct::ftpFctPort) | fctBit(TFtpFct::ftpFctAppend));
    });
}

void TFtpClient::RenAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        checkArgument("LocalFileName", LocalFileName);
        highLevelAsync(TFtpRequest::ftpRenAsync,
                       fctBit(TFtpFct::ftpFctRenFrom) | fctBit(TFtpFct::ftpFctRenTo));
    });
}

void TFtpClient::DeleAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        singleRequest(TFtpRequest::ftpDeleAsync, "DELE " + HostFileName, {200, 250, 257},
                      TFtpFct::ftpFctDele);
    });
}

void TFtpClient::QuitAsync() {
    const bool gaveUp = m_requestActive;
    if (gaveUp) {
        // The request under way is given up: it still ends once, as aborted by the caller.
        m_abortRequested = true;
        setErrorMessage("426 Operation aborted.");
        endRequest(426);
    }
    const std::string left = m_errorMessage;
    beginRequest(TFtpRequest::ftpQuitAsync, false);
    m_requestError = 0;
    m_stepFailed = false;
    const LifeGuard::Token life = m_life.token(); // the trace's handler may delete the client
    sendCommand("QUIT", {221}, TFtpFct::ftpFctQuit, &TFtpClient::onQuitReply);
    if (life.alive() && gaveUp && m_errorMessage.empty()) {
        // The given-up request's completion is still on its way and reads this text.
        m_errorMessage = left;
    }
}

bool TFtpClient::Connect() {
    return blockingCall(&TFtpClient::ConnectAsync);
}
bool TFtpClient::Cwd() {
    return blockingCall(&TFtpClient::CwdAsync);
}
bool TFtpClient::TypeSet() {
    return blockingCall(&TFtpClient::TypeSetAsync);
}
bool TFtpClient::Get() {
    return blockingCall(&TFtpClient::GetAsync);
}
bool TFtpClient::Dir() {
    return blockingCall(&TFtpClient::DirAsync);
}
bool TFtpClient::Put() {
    return blockingCall(&TFtpClient::PutAsync);
}
bool TFtpClient::Size() {
    return blockingCall(&TFtpClient::SizeAsync);
}

bool TFtpClient::Append() {
    return blockingCall(&TFtpClient::AppendAsync);
}
bool TFtpClient::Ren() {
    return blockingCall(&TFtpClient::RenAsync);
}
bool TFtpClient::Dele() {
    return blockingCall(&TFtpClient::DeleAsync);
}
bool TFtpClient::Quit() {
    return blockingCall(&TFtpClient::QuitAsync);
}

bool TFtpClient::blockingCall(void (TFtpClient::*start)()) {
    // A handler run during the wait (a click that closes the window) may delete the client.
    const LifeGuard::Token life = m_life.token();
    try {
        (this->*start)();
    } catch (const std::exception& e) {
        setErrorMessage(e.what());
        return false;
    }
    // The wait waits on the state alone: the request's silence timer ends a request that went
    // quiet, and the state then says so like any other end.
    const WaitEnd end = waitUntil(
        [&] {
            return !life.alive() || m_state == TFtpState::ftpReady ||
                   m_state == TFtpState::ftpInternalReady;
        },
        0);
    if (!life.alive()) {
        return false;
    }
    if (end == WaitEnd::Cancelled) {
        Abort();
        return false; // the user gave up: no time-out to report
    }
    if (end == WaitEnd::RunEnding) {
        // Nothing more will arrive: the request ends as timed out.
        TimeOut();
        m_errorMessage = kTimeoutText;
        m_replyCode = 426;
    }
    const bool ok = end == WaitEnd::Done && m_requestError == 0;
    deliverPendingDone();
    return ok;
}

void TFtpClient::singleRequest(TFtpRequest rq, const std::string& command,
                               std::vector<int> accepted, TFtpFct fct, StepHandler handler) {
    checkReady();
    beginRequest(rq, false);
    m_requestError = 0;
    m_stepFailed = false;
    m_fctCurrent = fct;
    sendCommand(command, std::move(accepted), fct, handler);
}

bool TFtpClient::Abort() {
    if (m_requestActive) {
        m_abortRequested = true;
    }
    const LifeGuard::Token life = m_life.token(); // a handler may delete the client
    dropConnections();
    // Whatever the caller starts next must not meet this request's completion on its way.
    if (life.alive()) {
        deliverPendingDone();
    }
    return true;
}

void TFtpClient::dropConnections() {
    m_silence.stop();
    const LifeGuard::Token life = m_life.token(); // every handler below may delete the client
    setState(TFtpState::ftpAbort);
    if (!life.alive()) {
        return;
    }
    if (m_transfer) {
        m_transfer->end();
    }
    m_data.Abort();
    m_control.Abort(); // reports the close: a request under way ends there
    if (!life.alive()) {
        return;
    }
    m_connected = false;
    if (m_requestActive) {
        // Aborted before a connection existed (during the lookup): end it all the same.
        setErrorMessage("426 Operation aborted.");
        endRequest(426);
        if (!life.alive()) {
            return;
        }
    }
    setState(TFtpState::ftpReady);
}

// ---- the silence timer ----

void TFtpClient::beginRequest(TFtpRequest rq, bool highLevel) {
    m_requestType = rq;
    m_highLevel = highLevel;
    m_requestActive = true;
    m_abortRequested = false;
    m_tlsFailed = false;
    m_restRefused = false;
    m_localFailure = false;
    m_silence.start(static_cast<long long>(Timeout) * 1000);
}

void TFtpClient::noteActivity() {
    m_silence.noteActivity();
}

void TFtpClient::TimeOut() {
    if (!m_requestActive) {
        return;
    }
    // Set before the connections go, so that the request ends with this text and no other.
    const LifeGuard::Token life = m_life.token(); // OnDisplay may delete the client
    display("! Timeout: " + std::to_string(Timeout) + " s without an answer");
    if (!life.alive()) {
        return;
    }
    noteTimeout();
    m_replyCode = 426;
    dropConnections();
}

} // namespace vaultry
