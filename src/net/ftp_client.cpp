#include "net/ftp_client.h"

#include "base/wait.h"
#include "net/ftp_steps.h"
#include "net/socket_errors.h"

#include <QPointer>

namespace vaultry {

using ftp_detail::bit;
using ftp_detail::holdsControlCharacters;

namespace {

constexpr const char* kStateNames[] = {
    "ftpNotConnected", "ftpReady",         "ftpInternalReady", "ftpDnsLookup",       "ftpConnected",
    "ftpAbort",        "ftpInternalAbort", "ftpWaitingBanner", "ftpWaitingResponse", "ftpPasvReady",
};

} // namespace

const char* ftpStateName(TFtpState state) {
    auto index = static_cast<std::size_t>(state);
    return index < std::size(kStateNames) ? kStateNames[index] : "?";
}

TFtpClient::TFtpClient(QObject* parent) : QObject(parent) {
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
    m_silence.setSingleShot(true);
    // A coarse timer may fire up to 5 % early: the limit is a promise of at least Timeout.
    m_silence.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_silence, &QTimer::timeout, this, [this] { TimeOut(); });
}

TFtpClient::~TFtpClient() {
    // A transfer still held by a handler's caller must not reach this client any more.
    if (m_transfer) {
        m_transfer->detach();
    }
}

// ---- small helpers ----

void TFtpClient::setState(TFtpState state) {
    if (state == m_state) {
        return;
    }
    TFtpState from = m_state;
    m_state = state;
    if (OnStateChange) {
        OnStateChange(*this, from, state);
    }
}

void TFtpClient::display(const std::string& msg) {
    if (OnDisplay) {
        OnDisplay(*this, msg);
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
        std::uint32_t tls =
            UseTls ? bit(TFtpFct::ftpFctAuth) | bit(TFtpFct::ftpFctPbsz) | bit(TFtpFct::ftpFctProt)
                   : 0;
        highLevelAsync(TFtpRequest::ftpConnectAsync,
                       bit(TFtpFct::ftpFctOpen) | tls | bit(TFtpFct::ftpFctUser) |
                           bit(TFtpFct::ftpFctPass) | bit(TFtpFct::ftpFctAcct));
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
                       bit(TFtpFct::ftpFctPort) | bit(TFtpFct::ftpFctGet));
    });
}

void TFtpClient::DirAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        if (LocalFileName.empty()) {
            usageError("LocalFileName empty");
        }
        highLevelAsync(TFtpRequest::ftpDirAsync,
                       bit(TFtpFct::ftpFctPort) | bit(TFtpFct::ftpFctDir));
    });
}

void TFtpClient::PutAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        if (LocalFileName.empty()) {
            usageError("LocalFileName empty");
        }
        highLevelAsync(TFtpRequest::ftpPutAsync,
                       bit(TFtpFct::ftpFctPort) | bit(TFtpFct::ftpFctPut));
    });
}

void TFtpClient::RenAsync() {
    guarded(*this, OnError, [this] {
        checkArgument("HostFileName", HostFileName);
        checkArgument("LocalFileName", LocalFileName);
        highLevelAsync(TFtpRequest::ftpRenAsync,
                       bit(TFtpFct::ftpFctRenFrom) | bit(TFtpFct::ftpFctRenTo));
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
    sendCommand("QUIT", {221}, TFtpFct::ftpFctQuit, &TFtpClient::onQuitReply);
    if (gaveUp && m_errorMessage.empty()) {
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
    QPointer<TFtpClient> self(this);
    try {
        (this->*start)();
    } catch (const std::exception& e) {
        setErrorMessage(e.what());
        return false;
    }
    // The deadline counts silence: progress moves it on while the transfer advances.
    Deadline deadline(static_cast<long long>(Timeout) * 1000);
    Deadline* outer = m_deadline;
    m_deadline = &deadline;
    const WaitEnd end = waitUntil(
        [&] {
            return self.isNull() || m_state == TFtpState::ftpReady ||
                   m_state == TFtpState::ftpInternalReady;
        },
        deadline);
    if (self.isNull()) {
        return false;
    }
    m_deadline = outer;
    if (end == WaitEnd::Cancelled) {
        Abort();
        return false; // the user gave up: no time-out to report
    }
    bool ok = end == WaitEnd::Done && m_requestError == 0;
    if (end != WaitEnd::Done) {
        TimeOut();
        m_errorMessage = kTimeoutText;
        m_replyCode = 426;
    }
    deliverPendingDone();
    return ok;
}

void TFtpClient::singleRequest(TFtpRequest rq, const std::string& command,
                               std::vector<int> accepted, TFtpFct fct) {
    checkReady();
    beginRequest(rq, false);
    m_requestError = 0;
    m_stepFailed = false;
    m_fctCurrent = fct;
    sendCommand(command, std::move(accepted), fct, &TFtpClient::onStepReply);
}

bool TFtpClient::Abort() {
    if (m_requestActive) {
        m_abortRequested = true;
    }
    dropConnections();
    // Whatever the caller starts next must not meet this request's completion on its way.
    deliverPendingDone();
    return true;
}

void TFtpClient::dropConnections() {
    m_silence.stop();
    setState(TFtpState::ftpAbort);
    if (m_transfer) {
        m_transfer->end();
    }
    m_data.Abort();
    m_control.Abort(); // reports the close: a request under way ends there
    m_connected = false;
    if (m_requestActive) {
        // Aborted before a connection existed (during the lookup): end it all the same.
        setErrorMessage("426 Operation aborted.");
        endRequest(426);
    }
    setState(TFtpState::ftpReady);
}

// ---- the silence timer ----

void TFtpClient::beginRequest(TFtpRequest rq, bool highLevel) {
    m_requestType = rq;
    m_highLevel = highLevel;
    m_requestActive = true;
    m_abortRequested = false;
    if (Timeout > 0) {
        m_silence.start(Timeout * 1000);
    } else {
        m_silence.stop();
    }
}

void TFtpClient::noteActivity() {
    if (m_deadline != nullptr) {
        m_deadline->restart();
    }
    if (m_requestActive && Timeout > 0) {
        m_silence.start(Timeout * 1000);
    }
}

void TFtpClient::TimeOut() {
    if (!m_requestActive) {
        return;
    }
    // Set before the connections go, so that the request ends with this text and no other.
    display("! Timeout: " + std::to_string(Timeout) + " s without an answer");
    m_errorMessage = kTimeoutText;
    m_replyCode = 426;
    dropConnections();
}

} // namespace vaultry
