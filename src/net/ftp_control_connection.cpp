// The control connection's events for TFtpClient: the open step (lookup, connect, banner),
// the replies read and handed to the step that waits for them, and the connection's close.
#include "net/ftp_client.h"

#include "net/socket_errors.h"

namespace vaultry {

namespace {

constexpr std::size_t kReplyLogCap = 65536;

} // namespace

// ---- open step ----

void TFtpClient::stepOpen() {
    m_reader.reset();
    m_restPending = false; // a new session holds no restart position
    m_reader.setAcceptLF(Options.count(TFtpOption::ftpAcceptLF) != 0);
    setState(TFtpState::ftpDnsLookup);
    try {
        m_control.DnsLookup(HostName);
    } catch (const SocketException&) {
        m_requestActive = false;
        m_silence.stop();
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
        m_replyLine = "500 " + winsockErrorText(error);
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
        m_replyLine = "500 " + winsockErrorText(error);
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
    const LifeGuard::Token life = m_life.token(); // a handler run by a reply may delete the client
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
        noteActivity();
        while (m_reader.nextLine(line)) {
            handleLine(line);
            if (!life.alive() || m_control.State() != TSocketState::wsConnected) {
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
    const LifeGuard::Token life = m_life.token(); // OnDisplay may delete the client
    display("< " + line.text);
    if (!life.alive()) {
        return;
    }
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
            setErrorMessage(line.message());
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

// ---- closing ----

void TFtpClient::onControlClosed(int error) {
    const LifeGuard::Token life = m_life.token(); // OnSessionClosed may delete the client
    bool wasConnected = m_connected;
    if (!wasConnected && !m_requestActive) {
        // A connection that never came up (its failure already ended the request).
        if (m_state != TFtpState::ftpAbort) {
            setState(TFtpState::ftpReady);
        }
        return;
    }
    m_connected = false;
    // The final 226 came before the close: what is still on its way over the data connection
    // is the rest of a complete transfer, so the request ends when that has been read.
    const bool finishData = m_requestActive && m_transfer && m_transfer->awaitsOnlyData() &&
                            error == 0 && m_state != TFtpState::ftpAbort;
    if (!finishData && m_state != TFtpState::ftpAbort) {
        setState(TFtpState::ftpNotConnected);
    }
    if (wasConnected && OnSessionClosed) {
        auto handler = OnSessionClosed;
        try {
            handler(*this, error);
        } catch (const std::exception& e) {
            if (!life.alive()) {
                return;
            }
            reportBgException(e);
        }
        if (!life.alive()) {
            return;
        }
    }
    if (finishData) {
        return; // the transfer ends the request once the data connection closes
    }
    endAfterClose(error);
}

// A close of the control connection during a request ends that request here, and its
// OnRequestDone is delivered: deliberately, whatever closed it. The server hung up (500), our
// own Abort, QuitAsync or time-out dropped it (426, or 0 for the QUIT itself), TLS failed, or a
// usage error met while a reply was handled ("Password empty", which makes the socket drop the
// connection) failed it with 500. A request that ended without its completion would leave an
// asynchronous caller waiting for an event that never comes; one completion per request is the
// rule every caller relies on.
void TFtpClient::endAfterClose(int error) {
    if (m_state != TFtpState::ftpAbort) {
        setState(TFtpState::ftpInternalReady);
    }
    if (error == TAsyncSocket::kTlsFailure) {
        // Our own cause, in its own words: no reply code, nothing said before it.
        m_replyLine = m_control.TlsFailure();
        failForTls(m_replyLine);
    } else if (error != 0) {
        m_replyLine = "500 Control connection closed. " + winsockErrorText(error);
    }
    if (error != 0) {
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
    if (!m_requestActive) {
        if (m_state == TFtpState::ftpInternalReady) {
            setState(TFtpState::ftpReady);
        }
    } else if (m_state == TFtpState::ftpAbort) {
        setErrorMessage("426 Operation aborted.");
        endRequest(426);
    } else if (m_requestType == TFtpRequest::ftpQuitAsync || m_requestError != 0) {
        endRequest(m_requestError);
    } else {
        // The server hung up before the request was answered: that is no success.
        failRequest("500 Control connection closed.", 500, 500);
    }
}

} // namespace vaultry
