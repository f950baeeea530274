// The request engine of TFtpClient: the steps of a request, the judgement of each final reply,
// and the one end of every request with its completion event.
#include "net/ftp_client.h"

#include "net/ftp_command_line.h"

namespace vaultry {

namespace {

// sendCommand truncates a step's list of accepted codes to this many.
constexpr std::size_t kMaxAcceptedCodes = 16;

} // namespace

// A request with the open step may start only when unconnected and in a ready state; any other
// goes through checkReady. The per-request state is reset before the first step runs.
void TFtpClient::highLevelAsync(TFtpRequest rq, std::uint32_t fcts) {
    if ((fcts & fctBit(TFtpFct::ftpFctOpen)) != 0) {
        if (m_connected) {
            usageError("FTP component already connected");
        }
        if (m_state != TFtpState::ftpReady && m_state != TFtpState::ftpInternalReady) {
            usageError("FTP component not ready");
        }
    } else {
        checkReady();
    }
    beginRequest(rq, true);
    m_fctSet = fcts;
    m_fctPrev = TFtpFct::ftpFctNone;
    m_stepFailed = false;
    m_errorMessage.clear();
    m_replyLine.clear();
    m_requestError = 0;
    nextStep();
}

// Runs the pending step with the lowest enum value, whatever order the bits were set in. The bit
// is cleared before the skip checks, so a skipped step never comes back.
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
        bool quitPending = (m_fctSet & fctBit(TFtpFct::ftpFctQuit)) != 0;
        // When the QUIT itself failed, or none is pending, the request ends with the failed step's
        // code.
        if (!quitPending || m_fctPrev == TFtpFct::ftpFctQuit) {
            endRequest(m_requestError);
            return;
        }
        // Otherwise the remaining steps are dropped but QUIT still runs, so the session is closed.
        m_fctSet = fctBit(TFtpFct::ftpFctQuit);
    }
    for (unsigned i = 0; i < static_cast<unsigned>(TFtpFct::ftpFctNone); ++i) {
        auto fct = static_cast<TFtpFct>(i);
        if ((m_fctSet & fctBit(fct)) == 0) {
            continue;
        }
        m_fctSet &= ~fctBit(fct);
        // A 230 to USER means logged in: no PASS. ACCT only when the server asks for it with
        // 332, or when an account is set and the password step did not run.
        if (fct == TFtpFct::ftpFctPass && m_fctPrev == TFtpFct::ftpFctUser && m_replyCode != 331) {
            continue;
        }
        // Example: after PASS answered 230, ACCT is skipped; after PASS answered 332, ACCT runs.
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
    // No step left: the request ends with m_requestError, 0 when every step succeeded.
    endRequest(m_requestError);
}

// Each case either sends one command with its accepted codes and reply handler, or hands over to a
// step function. RNTO takes its target name from LocalFileName.
void TFtpClient::runStep(TFtpFct fct) {
    m_fctCurrent = fct;
    m_stepFailed = false;
    switch (fct) {
    case TFtpFct::ftpFctOpen:
        stepOpen();
        break;
    case TFtpFct::ftpFctAuth:
        sendCommand("AUTH TLS", {234}, fct, &TFtpClient::onAuthReply);
        break;
    case TFtpFct::ftpFctPbsz:
        sendCommand("PBSZ 0", {200}, fct, &TFtpClient::onProtectionReply);
        break;
    case TFtpFct::ftpFctProt:
        sendCommand("PROT P", {200}, fct, &TFtpClient::onProtectionReply);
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
    case TFtpFct::ftpFctRest:
        stepRest();
        break;
    case TFtpFct::ftpFctGet:
    case TFtpFct::ftpFctDir:
        stepDownload(fct);
        break;
    case TFtpFct::ftpFctPut:
    case TFtpFct::ftpFctAppend:
        stepUpload(fct);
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
    case TFtpFct::ftpFctSize:
        sendCommand("SIZE " + HostFileName, {213}, fct, &TFtpClient::onSizeReply);
        break;
    case TFtpFct::ftpFctQuit:
        sendCommand("QUIT", {221}, fct, &TFtpClient::onQuitReply);
        break;
    case TFtpFct::ftpFctNone:
        Q_ASSERT(false);
        break;
    }
}

// Sets the accepted codes and handler that handleLine and judgeReply use for the next final reply,
// then sends the command followed by CR LF.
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
    // The state is set before the connection check, so endRequest below still moves it on to
    // ready.
    setState(TFtpState::ftpWaitingResponse);
    if (m_control.State() != TSocketState::wsConnected) {
        // QUIT without a connection succeeds with code 200 and error 0; any other command fails
        // with 550.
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
    const LifeGuard::Token life = m_life.token(); // OnDisplay may delete the client
    display(command.compare(0, 5, "PASS ") == 0 ? std::string("> PASS ***") : "> " + command);
    // Sends only if the display handler left the client alive.
    if (life.alive()) {
        m_control.SendStr(command + "\r\n");
    }
}

void TFtpClient::endRequest(int error) {
    endRequest(error, error);
}

// A second call for the same request does nothing, so there is one completion per request.
// eventError may differ from the stored error: onControlDnsDone stores 500 but reports the
// socket's error code.
void TFtpClient::endRequest(int error, int eventError) {
    if (!m_requestActive) {
        return;
    }
    m_requestActive = false;
    m_silence.stop();
    m_highLevel = false;
    m_fctSet = 0;
    m_stepHandler = nullptr;
    m_requestError = error;
    if (m_transfer) {
        m_transfer->end();
    }
    // The data connection is aborted here, after the transfer has been ended, so no later data
    // event finds a running transfer.
    if (m_data.State() != TSocketState::wsClosed &&
        m_data.State() != TSocketState::wsInvalidState) {
        m_data.Abort();
    }
    const LifeGuard::Token life = m_life.token(); // OnStateChange may delete the client
    setState(TFtpState::ftpReady);
    if (life.alive()) {
        postRequestDone(m_requestType, eventError);
    }
}

void TFtpClient::postRequestDone(TFtpRequest rq, int errCode) {
    // Never from inside the step that ended: the handler may start the next request at once.
    m_pendingDone.push_back({rq, errCode, m_abortRequested});
    m_life.post([this] { deliverRequestDone(); });
}

// Runs OnRequestDone for the oldest ended request that has not had it. Each posted call and
// each deliverPendingDone takes from the front, so completions keep their order and run once.
void TFtpClient::deliverRequestDone() {
    if (m_pendingDone.empty()) {
        return; // delivered already, by a blocking call or Abort
    }
    // The entry is copied and removed before the handler runs, so a request started from the
    // handler queues behind it.
    const PendingDone done = m_pendingDone.front();
    m_pendingDone.pop_front();
    m_doneAborted = done.aborted;
    auto handler = OnRequestDone;
    if (!handler) {
        return;
    }
    const LifeGuard::Token life = m_life.token(); // the handler may delete the client
    try {
        handler(*this, done.rq, done.errCode);
    } catch (const std::exception& e) {
        if (life.alive()) {
            reportBgException(e);
        }
    }
}

// Delivers every queued completion now; the posted calls for them later find an empty queue.
void TFtpClient::deliverPendingDone() {
    const LifeGuard::Token life = m_life.token();
    while (life.alive() && !m_pendingDone.empty()) {
        deliverRequestDone();
    }
}

// The reply line becomes the error message; the reply code and the request's error are given
// separately.
void TFtpClient::failRequest(const std::string& replyLine, int replyCode, int error) {
    m_replyLine = replyLine;
    m_replyCode = replyCode;
    setErrorMessage(replyLine);
    endRequest(error);
}

void TFtpClient::judgeReply(const FtpReplyLine& line) {
    bool ok = false;
    // With no accepted codes, any code below 500 passes; for example, 450 counts as success.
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
        setErrorMessage(line.message());
    }
    bool passive = Passive || ConnectionType != TFtpConnectionType::ftpDirect;
    // In passive mode a 227 reply is kept for passiveEndpoint, and the ftpPasvReady state tells
    // stepDownload and stepUpload to open the data connection themselves.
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
        const LifeGuard::Token life = m_life.token(); // OnStateChange may delete the client
        // ftpPasvReady is left in place so the transfer step that follows still sees it.
        if (!m_stepFailed && m_state != TFtpState::ftpAbort && m_state != TFtpState::ftpPasvReady) {
            setState(TFtpState::ftpInternalReady);
        }
        if (life.alive()) {
            nextStep();
        }
        return;
    }
    // A request that is not high-level ends after its single step.
    endRequest(m_requestError);
}

void TFtpClient::onQuitReply(const FtpReplyLine& line) {
    judgeReply(line);
    // Whatever the answer, the session is over; the close handler ends the request.
    m_control.Close();
}

} // namespace vaultry
