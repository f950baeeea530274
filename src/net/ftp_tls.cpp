// TLS in TFtpClient: AUTH TLS, PBSZ and PROT P, the verdict on the control connection's
// certificate, and the one message of every TLS failure. Every such failure reads "TLS with
// HOST failed: REASON", names our cause first, and carries no reply code of its own.
#include "net/ftp_client.h"

namespace vaultry {

namespace {

// What the server said, without its code: "Please login with USER and PASS."
std::string replyWords(const FtpReplyLine& line) {
    std::string text = line.message();
    if (!line.hasCode) {
        return text;
    }
    std::size_t at = text.find_first_not_of(" \t");
    at = text.find_first_not_of("+-0123456789", at == std::string::npos ? 0 : at);
    at = text.find_first_not_of(" -", at == std::string::npos ? text.size() : at);
    return at == std::string::npos ? std::string() : text.substr(at);
}

} // namespace

void TFtpClient::failForTls(const std::string& text) {
    m_tlsFailed = true;
    m_errorMessage = text;
}

void TFtpClient::onAuthReply(const FtpReplyLine& line) {
    judgeReply(line);
    if (m_stepFailed) {
        // TLS is required: the session ends here, before the user name or password goes out.
        failForTls(
            tlsFailureText(HostName, "the server refused AUTH TLS (" + replyWords(line) + ")"));
        m_control.Close(); // the close handler ends the request with this code
        return;
    }
    m_control.TlsHost = HostName;
    m_control.TlsCaFile = TlsCaFile;
    m_control.TlsCheck = TlsCheck ? TlsCertificateCheck([this](const TlsCertificate& peer) {
        return checkCertificate(peer);
    })
                                  : TlsCertificateCheck();
    try {
        m_control.StartTls();
    } catch (const SocketException& e) {
        failRequest(std::string("500 ") + e.what(), 500, 500);
        return;
    }
    // PBSZ waits in the socket until the certificate is trusted; a failed handshake or a
    // refused certificate closes the control connection and the close handler ends the request.
    stepDone();
}

void TFtpClient::onProtectionReply(const FtpReplyLine& line) {
    judgeReply(line);
    if (!m_stepFailed) {
        stepDone();
        return;
    }
    // Data connections in clear would carry every backup in clear: the session ends here,
    // before the user name or password goes out.
    const char* command = m_fctCurrent == TFtpFct::ftpFctPbsz ? "PBSZ 0" : "PROT P";
    failForTls(tlsFailureText(HostName, std::string("the server refused ") + command + " (" +
                                            replyWords(line) + ")"));
    m_control.Close(); // the close handler ends the request with this code
}

TlsVerdict TFtpClient::checkCertificate(const TlsCertificate& peer) {
    // The user may take longer to answer than the server may stay silent: the request's clock
    // stands still until the answer.
    m_silence.stop();
    const LifeGuard::Token life = m_life.token(); // the check may delete the client
    TlsVerdict verdict;
    auto check = TlsCheck;
    try {
        verdict = check ? check(peer) : TlsVerdict{peer.problem.empty(), {}};
    } catch (const std::exception& e) {
        verdict = TlsVerdict{false, e.what()};
    }
    if (life.alive() && m_requestActive) {
        m_silence.start(static_cast<long long>(Timeout) * 1000);
    }
    return verdict;
}

void TFtpClient::noteTimeout() {
    if (m_control.TlsHandshaking() || m_data.TlsHandshaking()) {
        failForTls(tlsFailureText(HostName, "no answer within " + std::to_string(Timeout) + " s"));
        return;
    }
    m_errorMessage = kTimeoutText;
}

void TFtpClient::onDataTlsFailure() {
    const std::string text = m_data.TlsFailure();
    failForTls(text);
    // The server's answer to the transfer command would come after this request has ended and
    // be taken for the next command's: the session ends with the request.
    const LifeGuard::Token life = m_life.token(); // the handlers below may delete the client
    failRequest(text, 426, 426);
    if (life.alive()) {
        m_control.Abort();
    }
}

} // namespace vaultry
