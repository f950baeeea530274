#include "net/ftp_client.h"

#include "net/message_pump.h"
#include "net/socket_errors.h"

#include <QEventLoop>
#include <QTimer>

#include <thread>

namespace vaultry {

namespace {

constexpr std::size_t kReplyLogCap = 65536;
constexpr std::size_t kMaxAcceptedCodes = 16;
constexpr int kWaitSliceMs = 1000;
constexpr std::size_t kLocalFileBuffer = 256 * 1024;
constexpr std::size_t kDataBuffer = 64 * 1024;

constexpr const char* kStateNames[] = {
    "ftpNotConnected", "ftpReady",         "ftpInternalReady", "ftpDnsLookup",       "ftpConnected",
    "ftpAbort",        "ftpInternalAbort", "ftpWaitingBanner", "ftpWaitingResponse", "ftpPasvReady",
};

std::uint32_t bit(TFtpFct fct) {
    return 1u << static_cast<unsigned>(fct);
}

std::string socketErrorText(int err) {
    return winsockErrorDesc(err) + " (Winsock error #" + std::to_string(err) + ")";
}

bool holdsControlCharacters(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

} // namespace

const char* ftpStateName(TFtpState state) {
    auto index = static_cast<std::size_t>(state);
    return index < std::size(kStateNames) ? kStateNames[index] : "?";
}

TFtpClient::TFtpClient(QObject* parent) : QObject(parent) {
    m_fileBuffer.resize(kLocalFileBuffer);
    m_ioBuffer.resize(kDataBuffer);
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

TFtpClient::~TFtpClient() {
    m_alive.reset();
    m_localFile.reset();
}

// ---- small helpers ----

void TFtpClient::setState(TFtpState state) {
    if (state == m_state) {
        return;
    }
    TFtpState from = m_state;
    m_state = state;
    if (m_waitLoop != nullptr &&
        (state == TFtpState::ftpReady || state == TFtpState::ftpInternalReady)) {
        m_waitLoop->quit();
    }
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
        highLevelAsync(TFtpRequest::ftpConnectAsync,
                       bit(TFtpFct::ftpFctOpen) | bit(TFtpFct::ftpFctUser) |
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
    if (m_requestActive) {
        // The request under way is given up: it still ends once, as aborted.
        setErrorMessage("426 Operation aborted.");
        endRequest(426);
    }
    closeLocalFile();
    m_requestType = TFtpRequest::ftpQuitAsync;
    m_highLevel = false;
    m_requestActive = true;
    m_requestError = 0;
    m_stepFailed = false;
    sendCommand("QUIT", {221}, TFtpFct::ftpFctQuit, &TFtpClient::onQuitReply);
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
    std::weak_ptr<int> alive = m_alive;
    try {
        (this->*start)();
    } catch (const std::exception& e) {
        setErrorMessage(e.what());
        return false;
    }
    long long deadline = tickCountMs() + static_cast<long long>(Timeout) * 1000;
    long long* outer = m_deadline;
    m_deadline = &deadline;
    // One nested loop for the whole wait (not a fresh pump per event): it returns when the
    // request ends (setState quits it) or at the next slice, when the deadline is looked at.
    QEventLoop loop;
    QTimer slice;
    bool sleepWait = Options.count(TFtpOption::ftpWaitUsingSleep) != 0;
    slice.setInterval(sleepWait ? 0 : kWaitSliceMs);
    QObject::connect(&slice, &QTimer::timeout, &loop, [&loop, sleepWait] {
        if (sleepWait) {
            std::this_thread::yield();
        }
        loop.quit();
    });
    slice.start();
    QEventLoop* outerLoop = m_waitLoop;
    m_waitLoop = &loop;
    bool result = false;
    for (;;) {
        if (m_state == TFtpState::ftpReady || m_state == TFtpState::ftpInternalReady) {
            result = m_requestError == 0;
            break;
        }
        // -1: the application is leaving its event loops; nothing will arrive any more.
        bool leaving = loop.exec() < 0;
        if (alive.expired()) {
            return false; // the client went away while the loop turned
        }
        if (leaving || applicationTerminating() || (Timeout > 0 && tickCountMs() > deadline)) {
            Abort();
            m_errorMessage = "426 Timeout";
            m_replyCode = 426;
            result = false;
            break;
        }
    }
    m_waitLoop = outerLoop;
    m_deadline = outer;
    return result;
}

void TFtpClient::singleRequest(TFtpRequest rq, const std::string& command,
                               std::vector<int> accepted, TFtpFct fct) {
    checkReady();
    m_requestType = rq;
    m_highLevel = false;
    m_requestActive = true;
    m_requestError = 0;
    m_stepFailed = false;
    m_fctCurrent = fct;
    sendCommand(command, std::move(accepted), fct, &TFtpClient::onStepReply);
}

void TFtpClient::highLevelAsync(TFtpRequest rq, std::uint32_t fcts) {
    if ((fcts & bit(TFtpFct::ftpFctOpen)) != 0) {
        if (m_connected) {
            usageError("FTP component already connected");
        }
        if (m_state != TFtpState::ftpReady && m_state != TFtpState::ftpInternalReady) {
            usageError("FTP component not ready");
        }
    } else {
        checkReady();
    }
    m_requestType = rq;
    m_highLevel = true;
    m_requestActive = true;
    m_fctSet = fcts;
    m_fctPrev = TFtpFct::ftpFctNone;
    m_stepFailed = false;
    m_errorMessage.clear();
    m_replyLine.clear();
    m_requestError = 0;
    nextStep();
}

void TFtpClient::nextStep() {
    if (!m_requestActive) {
        return;
    }
    if (m_state == TFtpState::ftpAbort) {
        setErrorMessage("426 Operation aborted.");
        endRequest(426);
        return;
    }
    if (m_stepFailed) {
        bool quitPending = (m_fctSet & bit(TFtpFct::ftpFctQuit)) != 0;
        if (!quitPending || m_fctPrev == TFtpFct::ftpFctQuit) {
            endRequest(m_requestError);
            return;
        }
        m_fctSet = bit(TFtpFct::ftpFctQuit);
    }
    for (unsigned i = 0; i < static_cast<unsigned>(TFtpFct::ftpFctNone); ++i) {
        auto fct = static_cast<TFtpFct>(i);
        if ((m_fctSet & bit(fct)) == 0) {
            continue;
        }
        m_fctSet &= ~bit(fct);
        // A 230 to USER means logged in: no PASS. ACCT only when the server asks for it with
        // 332, or when an account is set and the password step did not run.
        if (fct == TFtpFct::ftpFctPass && m_fctPrev == TFtpFct::ftpFctUser && m_replyCode != 331) {
            continue;
        }
        if (fct == TFtpFct::ftpFctAcct && m_replyCode != 332 &&
            (m_fctPrev == TFtpFct::ftpFctPass || Account.empty())) {
            continue;
        }
        if (fct == TFtpFct::ftpFctCwd && HostDirName.empty()) {
            continue;
        }
        m_fctPrev = fct;
        runStep(fct);
        return;
    }
    endRequest(m_requestError);
}

void TFtpClient::runStep(TFtpFct fct) {
    m_fctCurrent = fct;
    m_stepFailed = false;
    switch (fct) {
    case TFtpFct::ftpFctOpen:
        stepOpen();
        break;
    case TFtpFct::ftpFctUser:
        if (UserName.empty()) {
            usageError("UserName empty");
        }
        sendCommand("USER " + UserName, {331, 230}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctPass:
        if (PassWord.empty()) {
            usageError("Password empty");
        }
        sendCommand("PASS " + PassWord, {230, 332}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctAcct:
        if (Account.empty()) {
            usageError("Account empty!");
        }
        sendCommand("ACCT " + Account, {230, 202}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctCwd:
        sendCommand("CWD " + HostDirName, {200, 250, 257}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctTypeSet:
        sendCommand(Binary ? "TYPE I" : "TYPE A", {200}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctPort:
        stepPort();
        break;
    case TFtpFct::ftpFctGet:
    case TFtpFct::ftpFctDir:
        stepDownload(fct);
        break;
    case TFtpFct::ftpFctPut:
        stepUpload();
        break;
    case TFtpFct::ftpFctRenFrom:
        sendCommand("RNFR " + HostFileName, {350}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctRenTo:
        sendCommand("RNTO " + LocalFileName, {200, 250, 257}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctDele:
        sendCommand("DELE " + HostFileName, {200, 250, 257}, fct, &TFtpClient::onStepReply);
        break;
    case TFtpFct::ftpFctQuit:
        sendCommand("QUIT", {221}, fct, &TFtpClient::onQuitReply);
        break;
    case TFtpFct::ftpFctNone:
        Q_ASSERT(false);
        break;
    }
}

void TFtpClient::sendCommand(const std::string& command, std::vector<int> accepted, TFtpFct fct,
                             StepHandler handler) {
    if (holdsControlCharacters(command)) {
        usageError("Command refused: it holds a line break or NUL character");
    }
    if (accepted.size() > kMaxAcceptedCodes) {
        accepted.resize(kMaxAcceptedCodes);
    }
    m_accepted = std::move(accepted);
    m_stepHandler = handler;
    m_fctCurrent = fct;
    m_replyLog.clear();
    m_errorMessage.clear();
    setState(TFtpState::ftpWaitingResponse);
    if (m_control.State() != TSocketState::wsConnected) {
        if (fct == TFtpFct::ftpFctQuit) {
            m_replyCode = 200;
            endRequest(0);
        } else {
            m_replyCode = 550;
            m_replyLine = "550 not connected";
            setErrorMessage(m_replyLine);
            endRequest(550);
        }
        return;
    }
    // The password stays out of the trace.
    display(command.compare(0, 5, "PASS ") == 0 ? std::string("> PASS ***") : "> " + command);
    m_control.SendStr(command + "\r\n");
}

void TFtpClient::endRequest(int error) {
    endRequest(error, error);
}

void TFtpClient::endRequest(int error, int eventError) {
    if (!m_requestActive) {
        return;
    }
    m_requestActive = false;
    m_highLevel = false;
    m_fctSet = 0;
    m_stepHandler = nullptr;
    m_requestError = error;
    if (m_transferActive) {
        m_transferActive = false;
        ++m_transferGeneration;
        closeLocalFile();
    }
    if (m_data.State() != TSocketState::wsClosed &&
        m_data.State() != TSocketState::wsInvalidState) {
        m_data.Abort();
    }
    setState(TFtpState::ftpReady);
    postRequestDone(m_requestType, eventError);
}

void TFtpClient::postRequestDone(TFtpRequest rq, int errCode) {
    // Never from inside the step that ended: the handler may start the next request at once.
    QMetaObject::invokeMethod(
        this,
        [this, rq, errCode] {
            auto handler = OnRequestDone;
            if (!handler) {
                return;
            }
            std::weak_ptr<int> alive = m_alive;
            try {
                handler(*this, rq, errCode);
            } catch (const std::exception& e) {
                if (!alive.expired()) {
                    reportBgException(e);
                }
            }
        },
        Qt::QueuedConnection);
}

void TFtpClient::failRequest(const std::string& replyLine, int replyCode, int error) {
    m_replyLine = replyLine;
    m_replyCode = replyCode;
    setErrorMessage(replyLine);
    endRequest(error);
}

// ---- open step ----

void TFtpClient::stepOpen() {
    m_reader.reset();
    m_reader.setAcceptLF(Options.count(TFtpOption::ftpAcceptLF) != 0);
    setState(TFtpState::ftpDnsLookup);
    try {
        m_control.DnsLookup(HostName);
    } catch (const SocketException&) {
        m_requestActive = false;
        m_highLevel = false;
        m_fctSet = 0;
        setState(TFtpState::ftpReady);
        throw;
    }
}

void TFtpClient::onControlDnsDone(int error) {
    if (m_state != TFtpState::ftpDnsLookup || !m_requestActive) {
        return;
    }
    if (error != 0) {
        m_replyLine = "500 " + socketErrorText(error);
        m_replyCode = 500;
        setErrorMessage(m_replyLine);
        endRequest(500, error);
        return;
    }
    m_control.Addr = m_control.DnsResult();
    m_control.Port = Port;
    m_control.LocalAddr = LocalAddr;
    m_control.LocalPort = std::string("0");
    try {
        m_control.Connect();
    } catch (const SocketException& e) {
        failRequest(std::string("500 ") + SocketException::ClassName() + ": " + e.what(), 500, 500);
        return;
    }
    setState(TFtpState::ftpWaitingBanner);
}

void TFtpClient::onControlConnected(int error) {
    if (error != 0) {
        // The socket closes itself after this; the request has ended by then.
        m_replyLine = "500 " + socketErrorText(error);
        m_replyCode = 500;
        m_requestError = 500;
        setErrorMessage(m_replyLine);
        endRequest(500, error);
        return;
    }
    m_connected = true;
}

// ---- replies ----

void TFtpClient::onControlData(int) {
    std::weak_ptr<int> alive = m_alive;
    FtpReplyLine line;
    for (;;) {
        if (m_control.State() != TSocketState::wsConnected) {
            return;
        }
        std::int64_t n = m_control.Receive(m_reader.writePtr(), m_reader.freeSpace());
        if (n <= 0) {
            return;
        }
        m_reader.commit(static_cast<std::size_t>(n));
        while (m_reader.nextLine(line)) {
            handleLine(line);
            if (alive.expired() || m_control.State() != TSocketState::wsConnected) {
                return;
            }
        }
    }
}

void TFtpClient::handleLine(const FtpReplyLine& line) {
    m_replyLine = line.text;
    if (line.hasCode) {
        m_replyCode = line.code;
    }
    if (m_replyLog.size() < kReplyLogCap) {
        m_replyLog += line.text;
        m_replyLog += "\r\n";
    }
    display("< " + line.text);
    switch (m_state) {
    case TFtpState::ftpWaitingBanner:
        if (!line.isFinal) {
            return;
        }
        if (line.code == 220) {
            setState(TFtpState::ftpConnected);
            stepDone();
        } else {
            m_requestError = line.code;
            m_stepFailed = true;
            setErrorMessage(line.text);
            m_control.Close(); // the close handler ends the request with this code
        }
        return;
    case TFtpState::ftpWaitingResponse:
        if (!line.isFinal || m_stepHandler == nullptr) {
            return;
        }
        (this->*m_stepHandler)(line);
        return;
    default:
        return; // nothing waits for it: traced only
    }
}

void TFtpClient::judgeReply(const FtpReplyLine& line) {
    bool ok = false;
    if (m_accepted.empty()) {
        ok = line.code < 500;
    } else {
        for (int code : m_accepted) {
            ok = ok || code == line.code;
        }
    }
    if (!ok) {
        m_requestError = line.code;
        m_stepFailed = true;
        setErrorMessage(line.text);
    }
    bool passive = Passive || ConnectionType != TFtpConnectionType::ftpDirect;
    if (line.code == 227 && passive) {
        m_pasvReply = line.text;
        setState(TFtpState::ftpPasvReady);
    }
}

void TFtpClient::onStepReply(const FtpReplyLine& line) {
    judgeReply(line);
    stepDone();
}

void TFtpClient::stepDone() {
    if (!m_requestActive) {
        return;
    }
    if (m_highLevel) {
        if (!m_stepFailed && m_state != TFtpState::ftpAbort && m_state != TFtpState::ftpPasvReady) {
            setState(TFtpState::ftpInternalReady);
        }
        nextStep();
        return;
    }
    endRequest(m_requestError);
}

void TFtpClient::onQuitReply(const FtpReplyLine& line) {
    judgeReply(line);
    // Whatever the answer, the session is over; the close handler ends the request.
    m_control.Close();
}

// ---- closing ----

void TFtpClient::onControlClosed(int error) {
    std::weak_ptr<int> alive = m_alive;
    bool wasConnected = m_connected;
    if (!wasConnected && !m_requestActive) {
        // A connection that never came up (its failure already ended the request).
        if (m_state != TFtpState::ftpAbort) {
            setState(TFtpState::ftpReady);
        }
        return;
    }
    m_connected = false;
    if (m_state != TFtpState::ftpAbort) {
        setState(TFtpState::ftpNotConnected);
    }
    if (wasConnected && OnSessionClosed) {
        auto handler = OnSessionClosed;
        try {
            handler(*this, error);
        } catch (const std::exception& e) {
            if (alive.expired()) {
                return;
            }
            reportBgException(e);
        }
        if (alive.expired()) {
            return;
        }
    }
    if (m_state != TFtpState::ftpAbort) {
        setState(TFtpState::ftpInternalReady);
    }
    if (error != 0) {
        m_replyLine = "500 Control connection closed. " + socketErrorText(error);
        m_replyCode = 500;
        m_requestError = 500;
        setErrorMessage(m_replyLine);
    }
    if (!m_bgError.empty()) {
        // A usage error met while handling a reply ("Password empty"): the request fails.
        setErrorMessage(m_bgError);
        m_bgError.clear();
        if (m_requestError == 0) {
            m_requestError = 500;
        }
    }
    if (m_requestActive) {
        if (m_state == TFtpState::ftpAbort) {
            setErrorMessage("426 Operation aborted.");
            endRequest(426);
        } else if (m_requestType == TFtpRequest::ftpQuitAsync || m_requestError != 0) {
            endRequest(m_requestError);
        } else {
            // The server hung up before the request was answered: that is no success.
            failRequest("500 Control connection closed.", 500, 500);
        }
    } else if (m_state == TFtpState::ftpInternalReady) {
        setState(TFtpState::ftpReady);
    }
}

bool TFtpClient::Abort() {
    setState(TFtpState::ftpAbort);
    closeLocalFile();
    if (m_transferActive) {
        m_transferActive = false;
        ++m_transferGeneration;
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
    return true;
}

} // namespace vaultry
