/*
 * Runs an HTTP GET as a chain of socket events and posted messages. doRequestAsync resets the
 * results, parses URL and starts the silence timer. sendOrConnect then either reuses a matching
 * open connection or goes through login, socketDnsLookupDone and socketSessionConnected before
 * sendRequest writes the header. Received bytes go to m_reader, which calls back the reply*
 * methods; these end the request through endRequest or failRequest, or follow a taken Location
 * through startRelocation or locationSessionClosed. m_ending marks a request that is over, and
 * every event handler checks it, so late socket events find nothing to do.
 */
#include "net/http_client.h"

#include "base/enum_name.h"
#include "base/wait.h"

#include <QLoggingCategory>

#include <algorithm>

// With QtWarningMsg as the default, the qCDebug state trace in setState stays silent unless the
// category is enabled.
Q_LOGGING_CATEGORY(lcHttp, "vaultry.http", QtWarningMsg)

namespace vaultry {

namespace {

// Kept in THttpState's declaration order, since enumName picks the name by the enum's value; a new
// state goes in at the same place in both.
const char* const kStateNames[] = {
    "httpReady",       "httpNotConnected",  "httpConnected",
    "httpDnsLookup",   "httpDnsLookupDone", "httpWaitingHeader",
    "httpWaitingBody", "httpBodyReceived",  "httpWaitingProxyConnect",
    "httpClosing",     "httpAborting"};

std::string socketErrorText(int code) {
    return TAsyncSocket::ErrorDesc(code) + " (Error #" + std::to_string(code) + ")";
}

} // namespace

const char* httpStateName(THttpState state) {
    return enumName(kStateNames, state);
}

// The socket handlers are bound once for the client's lifetime, and the reader reports to this
// client as its sink.
THttpClient::THttpClient(QObject* parent)
    : QObject(parent), m_reader(*this), m_silence([this] { onSilence(); }) {
    m_socket.OnDnsLookupDone = [this](int error) { socketDnsLookupDone(error); };
    m_socket.OnSessionConnected = [this](int error) { socketSessionConnected(error); };
    m_socket.OnDataAvailable = [this](int error) { socketDataAvailable(error); };
    m_socket.OnSessionClosed = [this](int error) { socketSessionClosed(error); };
}

// The close handler is cleared first so that Abort's close report cannot reach socketSessionClosed
// while the client is being destroyed.
THttpClient::~THttpClient() {
    m_socket.OnSessionClosed = nullptr;
    m_socket.Abort();
}

void THttpClient::SetRequestVer(const std::string& version) {
    if (version != "1.0" && version != "1.1")
        throw EHttpException("Insupported HTTP version", 5);
    m_requestVer = version;
}

void THttpClient::setState(THttpState state) {
    if (state == m_state)
        return;
    qCDebug(lcHttp) << httpStateName(m_state) << "->" << httpStateName(state);
    m_state = state;
    if (OnStateChange)
        OnStateChange(state);
}

// Request-done reports what it carries, so it is delivered even after a new request began.
void THttpClient::postRequestDone() {
    // The request type and error code are captured by value when the message is posted, so a
    // request started before delivery does not change what is reported. The message hangs on
    // m_life, not m_requestRound, so nextRound does not cancel it.
    m_life.post([this, request = m_requestType, errorCode = m_errorCode] {
        if (OnRequestDone)
            OnRequestDone(request, errorCode);
    });
}

void THttpClient::markActivity() {
    m_silence.noteActivity();
}

void THttpClient::onSilence() {
    // Silence after the request ended, or after it became ready, is no failure.
    if (m_state == THttpState::httpReady || m_ending)
        return;
    if (m_socket.TlsHandshaking()) {
        // A handshake that goes quiet is reported as a TLS failure, so TlsFailure() says why; with
        // Timeout 30 the reason reads "no answer within 30 s".
        m_tlsFailure =
            tlsFailureText(m_target.Host, "no answer within " + std::to_string(Timeout) + " s");
        abortRequest(m_tlsFailure);
        return;
    }
    abortRequest("Request timed out");
}

TlsVerdict THttpClient::checkCertificate(const TlsCertificate& peer) {
    auto check = TlsCheck; // a copy: the check may replace it
    // Without a user check, the certificate is accepted exactly when the peer reports no problem.
    if (!check)
        return TlsVerdict{peer.problem.empty(), {}};
    // The user may take longer to answer than the server may stay silent.
    m_silence.stop();
    const LifeGuard::Token life = m_life.token(); // the check may delete the client
    TlsVerdict verdict;
    try {
        verdict = check(peer);
    } catch (const std::exception& e) {
        // A check that throws rejects the certificate, with the exception's text as the reason.
        verdict = TlsVerdict{false, e.what()};
    }
    // The timer restarts only while the client exists and the request still runs, and the count
    // starts afresh from the answer.
    if (life.alive() && m_state != THttpState::httpReady && !m_ending)
        m_silence.start(Timeout * 1000LL);
    return verdict;
}

void THttpClient::Get() {
    doRequestSync(THttpRequest::httpGET);
}

void THttpClient::GetAsync() {
    doRequestAsync(THttpRequest::httpGET);
}

void THttpClient::doRequestSync(THttpRequest request) {
    doRequestAsync(request);
    // The wait waits on the state alone: the silence timer ends a request that went quiet.
    const WaitEnd end = waitUntil([&] { return m_state == THttpState::httpReady; }, 0);
    // A wait that ends for any other reason than readiness aborts the request, so the client is
    // not left busy.
    if (end == WaitEnd::RunEnding || end == WaitEnd::Cancelled)
        Abort();
    // Checked before the status, so a refused relocation raises 501 even though the redirect's own
    // status (for example 302) is below 400.
    if (m_downgradeRefused)
        throw EHttpException("Relocation from https to http refused", 501);
    const int status = StatusCode();
    // For example 404 raises with the reason phrase, while 401 and 407 return and leave the status
    // in StatusCode().
    if (status >= 400 && status != 401 && status != 407)
        throw EHttpException(ReasonPhrase(), status);
}

void THttpClient::doRequestAsync(THttpRequest request) {
    if (m_state != THttpState::httpReady)
        throw EHttpException("HTTP component " + objectName().toStdString() + " is busy", 1);
    // The path goes into the request line as it stands: a line break would forge headers.
    if (hasControlChar(URL))
        throw EHttpException("Invalid character in URL", 400);
    // Set-ready and log-in messages still posted for an earlier request are void from here on.
    m_requestRound.nextRound();
    m_requestType = request;
    m_ending = false;
    clearResults();
    m_location = URL;
    m_locationFlag = false;
    m_locationChangeCount = 0;
    m_downgradeRefused = false;
    // m_target is replaced only once parsing and the defaults are done.
    TUrlParts target = m_target;
    ParseURL(URL, target);
    applyUrlDefaults(target);
    m_target = target;
    // The timer starts before the DNS lookup, so the lookup and the connect count against Timeout
    // too.
    m_silence.start(Timeout * 1000LL);
    sendOrConnect();
}

void THttpClient::clearResults() {
    m_reader.reset(m_requestVer);
    m_errorCode = 0;
    m_tlsFailure.clear();
    m_redirectBody.clear();
}

bool THttpClient::connectedToTarget() const {
    // The path plays no part: only the transport must match, and the socket must be connected, so
    // a stale m_connected never allows reuse.
    return m_socket.State() == TSocketState::wsConnected && m_connected.Host == m_target.Host &&
           m_connected.Port == m_target.Port && m_connected.Proto == m_target.Proto;
}

void THttpClient::dropConnection() {
    // Our own close is no news: the handler is kept away from it.
    auto handler = m_socket.OnSessionClosed;
    m_socket.OnSessionClosed = nullptr;
    m_socket.Abort();
    m_socket.OnSessionClosed = handler;
}

void THttpClient::login() {
    setState(THttpState::httpDnsLookup);
    m_socket.LocalAddr = LocalAddr;
    try {
        // A lookup that cannot even start fails the request with 404 at once.
        m_socket.DnsLookup(m_target.Host);
    } catch (const SocketException& e) {
        failRequest(404, e.what());
    }
}

void THttpClient::socketDnsLookupDone(int error) {
    // Events from an earlier stage or an ended request are ignored.
    if (m_state != THttpState::httpDnsLookup || m_ending)
        return;
    markActivity();
    if (error != 0) {
        failRequest(404, "can't resolve hostname to IP address");
        return;
    }
    setState(THttpState::httpDnsLookupDone);
    m_socket.Addr = m_socket.DnsResult();
    m_socket.Port = m_target.Port;
    m_socket.LocalAddr = LocalAddr;
    m_socket.Proto = "tcp";
    // Recorded before the protocol check and the connect; connectedToTarget also needs a connected
    // socket, so a failed attempt leaves nothing to reuse.
    m_connected = m_target;
    if (m_target.Proto != "http" && m_target.Proto != "https") {
        failRequest(501, "Protocol \"" + m_target.Proto + "\" not implemented");
        return;
    }
    m_socket.UseTls = m_target.Proto == "https";
    m_socket.TlsHost = m_target.Host;
    m_socket.TlsCaFile = TlsCaFile;
    // The socket gets a check only when TlsCheck is set, and then through checkCertificate, which
    // holds the silence timer while the check runs.
    m_socket.TlsCheck = TlsCheck ? TlsCertificateCheck([this](const TlsCertificate& peer) {
        return checkCertificate(peer);
    })
                                 : TlsCertificateCheck();
    try {
        m_socket.Connect();
    } catch (const SocketException& e) {
        failRequest(404, "can't connect: " + socketErrorText(e.Code()));
    }
}

void THttpClient::socketSessionConnected(int error) {
    if (m_state != THttpState::httpDnsLookupDone || m_ending)
        return;
    markActivity();
    // Only the status is set here; the close report that follows ends the request.
    if (error == TAsyncSocket::kTlsFailure) {
        // The socket reports the close next; the request ends there.
        m_tlsFailure = m_socket.TlsFailure();
        m_reader.setStatus(404, m_tlsFailure);
        return;
    }
    if (error != 0) {
        // The socket reports the close next; the request ends there.
        m_reader.setStatus(404, socketErrorText(error));
        return;
    }
    m_locationFlag = false;
    // Both steps are taken, so OnStateChange sees Connected and then WaitingHeader.
    setState(THttpState::httpConnected);
    setState(THttpState::httpWaitingHeader);
    sendRequest("GET", m_requestVer);
}

void THttpClient::sendRequest(const std::string& method, const std::string& version) {
    std::vector<std::string> lines;
    lines.push_back(method + " " + m_target.Path + " HTTP/" + version);
    if (!Sender.empty())
        lines.push_back("From: " + Sender);
    if (!Accept.empty())
        lines.push_back("Accept: " + Accept);
    if (!Reference.empty())
        lines.push_back("Referer: " + Reference);
    if (!Connection.empty())
        lines.push_back("Connection: " + Connection);
    if (!AcceptLanguage.empty())
        lines.push_back("Accept-Language: " + AcceptLanguage);
    if (!Agent.empty())
        lines.push_back("User-Agent: " + Agent);
    // The port goes into Host only when it is not the protocol's default: http on 8080 gives
    // "Host: host:8080", while https on 443 or an empty port gives the host alone.
    if (!m_target.Port.empty() && m_target.Port != (m_target.Proto == "https" ? "443" : "80"))
        lines.push_back("Host: " + m_target.Host + ":" + m_target.Port);
    else
        lines.push_back("Host: " + m_target.Host);
    if (NoCache)
        lines.push_back("Pragma: no-cache");
    if (!Cookie.empty())
        lines.push_back("Cookie: " + Cookie);
    // The handler may edit, add or remove lines. Each line then ends with CRLF, and an empty line
    // closes the header.
    if (OnBeforeHeaderSend)
        OnBeforeHeaderSend(lines);
    std::string header;
    for (const auto& line : lines)
        header += line + "\r\n";
    header += "\r\n";
    m_socket.SendStr(header);
}

void THttpClient::socketDataAvailable(int /*error*/) {
    // A bounded number of reads per event keeps a flooding server from starving the loop;
    // data left waiting raises the event again.
    for (int round = 0; round < 64; ++round) {
        if (m_socket.State() != TSocketState::wsConnected)
            return;
        const auto count = m_socket.Receive(m_reader.readPtr(), m_reader.readSize());
        if (count <= 0)
            return;
        markActivity();
        // Bytes that arrive after the end, or outside the header and body states, are still read
        // so the socket drains, but they are dropped.
        if (m_ending ||
            (m_state != THttpState::httpWaitingHeader && m_state != THttpState::httpWaitingBody))
            continue;
        m_reader.received(static_cast<std::size_t>(count));
    }
}

void THttpClient::socketSessionClosed(int error) {
    if (m_state == THttpState::httpReady || m_ending)
        return;
    // A TLS break overrides any part of a reply that already came.
    if (error == TAsyncSocket::kTlsFailure) {
        // Whatever part of a reply came, TLS broke under it: that is the failure.
        m_errorCode = error;
        m_tlsFailure = m_socket.TlsFailure();
        failRequest(404, m_tlsFailure);
        return;
    }
    if (error != 0)
        m_errorCode = error;
    if (m_state == THttpState::httpWaitingHeader)
        m_reader.connectionClosed(); // may begin the body of a reply that has no header
    const auto phase = m_reader.phase();
    // With a Location already read, a cut-off header still leads to the redirect; without one, the
    // request fails.
    if (m_state == THttpState::httpWaitingHeader && m_reader.headerBegun() &&
        phase == THttpReplyReader::Phase::Header) {
        // A header cut off before its empty line is no reply: what it would say is unknown.
        if (!m_locationFlag) {
            failRequest(404, "Connection closed before the whole reply arrived");
            return;
        }
        if (OnHeaderEnd)
            OnHeaderEnd();
        if (m_locationFlag)
            locationSessionClosed();
        else
            endRequest();
        return;
    }
    if (phase == THttpReplyReader::Phase::Body) {
        // OnDocEnd fires only if some body bytes came. An incomplete body fails the request unless
        // a redirect is pending.
        if (m_reader.rcvdCount() > 0 && OnDocEnd)
            OnDocEnd();
        if (!m_locationFlag && m_reader.bodyIncomplete()) {
            failRequest(404, "Connection closed before the whole reply arrived");
            return;
        }
    }
    if (m_locationFlag) {
        locationSessionClosed();
        return;
    }
    // The user's close event fires only for a close that ends an ordinary reply.
    if (OnSessionClosed)
        OnSessionClosed(error);
    endRequest();
}

void THttpClient::endRequest() {
    // Only the first ending counts; later calls find m_ending and return.
    if (m_ending)
        return;
    m_ending = true;
    m_silence.stop();
    m_socket.CancelDnsLookup();
    // A connection that is up is kept for the next request unless the reply asked for it to close;
    // one still connecting is dropped.
    if (m_socket.State() == TSocketState::wsConnecting ||
        (m_socket.State() == TSocketState::wsConnected && m_reader.closeAfterReply()))
        dropConnection();
    // The ready state comes from the event loop within this round, so an abort or a new request
    // voids it.
    m_requestRound.post([this] {
        if (m_state != THttpState::httpReady)
            onSetReadyMessage();
    });
}

void THttpClient::failRequest(int code, const std::string& reason) {
    if (m_ending)
        return;
    // The status is set before the drop, so StatusCode() and ReasonPhrase() carry the code and
    // reason of the failure.
    m_reader.setStatus(code, reason);
    // What is left of the reply cannot be read: the connection goes with the request.
    dropConnection();
    endRequest();
}

void THttpClient::onSetReadyMessage() {
    setState(THttpState::httpReady);
    postRequestDone();
}

void THttpClient::abortRequest(const std::string& reason) {
    // Unlike endRequest, everything happens at once: the client is ready, with error code 3,
    // before this returns, and only the done report is posted.
    setState(THttpState::httpAborting);
    m_silence.stop();
    m_socket.CancelDnsLookup();
    m_reader.setStatus(404, reason);
    m_errorCode = 3;
    dropConnection();
    m_ending = true;
    m_requestRound.nextRound(); // whatever this request still had posted is void now
    setState(THttpState::httpReady);
    postRequestDone();
}

void THttpClient::Abort() {
    // An idle Abort drops any connection kept for reuse and reports httpABORT at once, with status
    // 200.
    if (m_state != THttpState::httpReady) {
        abortRequest("Connection aborted on request");
        return;
    }
    dropConnection();
    m_reader.setStatus(200, "OK");
    if (OnRequestDone)
        OnRequestDone(THttpRequest::httpABORT, 0);
}

void THttpClient::replyHeaderLine(const std::string& line) {
    if (OnHeaderData)
        OnHeaderData(line);
}

void THttpClient::replyLocation(const std::string& value) {
    // When relocations are not followed, the redirect reply ends the request as it stands.
    if (!FollowRelocation)
        return;
    TUrlParts target = m_target;
    std::string location;
    if (!applyLocation(value, target, location)) {
        qCWarning(lcHttp) << "Location with control characters not followed";
        return;
    }
    // For example, https to http is refused. The target stays, so the redirect ends as an ordinary
    // reply, and Get() then raises 501.
    if (m_target.Proto == "https" && target.Proto != "https") {
        // What went encrypted must not be repeated in clear text.
        qCWarning(lcHttp) << "Relocation from https to" << target.Proto.c_str() << "refused";
        m_downgradeRefused = true;
        return;
    }
    m_target = target;
    m_location = location;
    // The new target is taken now; the request follows it once the reply's body ends or the
    // connection closes.
    m_locationFlag = true;
}

void THttpClient::replyHeaderEnd() {
    if (OnHeaderEnd)
        OnHeaderEnd();
}

void THttpClient::replyNoBody() {
    if (m_ending)
        return;
    if (!m_reader.closeAfterReply()) {
        endRequest();
        return;
    }
    // The connection is to close after this reply, so a taken Location is followed; otherwise the
    // connection is dropped and the request ends.
    if (m_locationFlag) {
        startRelocation();
        return;
    }
    dropConnection();
    endRequest();
}

void THttpClient::replyBodyBegin() {
    setState(THttpState::httpWaitingBody);
}

void THttpClient::replyBody(const char* data, std::size_t length) {
    if (m_ending)
        return;
    if (m_locationFlag) {
        // A redirect's body is held back from RcvdStream but still reaches OnDocData.
        m_redirectBody.append(data, length);
    } else if (RcvdStream) {
        RcvdStream->write(data, static_cast<std::streamsize>(length));
        // A stream that fails to write fails the request with 404.
        if (!*RcvdStream) {
            failRequest(404, "Cannot store the received data");
            return;
        }
    }
    if (OnDocData)
        OnDocData(data, length);
}

void THttpClient::replyBodyComplete() {
    if (m_ending)
        return;
    setState(THttpState::httpBodyReceived);
    if (OnDocEnd)
        OnDocEnd();
    if (m_locationFlag) {
        startRelocation();
        return;
    }
    endRequest();
}

void THttpClient::replyFailed(const std::string& reason) {
    failRequest(404, reason);
}

void THttpClient::keepReplyBody() {
    if (RcvdStream && !m_redirectBody.empty())
        RcvdStream->write(m_redirectBody.data(),
                          static_cast<std::streamsize>(m_redirectBody.size()));
    m_redirectBody.clear();
}

bool THttpClient::relocationAllowed() {
    // With LocationChangeMaxCount 5, counts 1 to 5 pass. The 6th asks OnLocationChangeExceeded,
    // and is refused if no handler is set or the handler leaves the flag false.
    if (m_locationChangeCount <= LocationChangeMaxCount)
        return true;
    bool allowMore = false;
    if (OnLocationChangeExceeded)
        OnLocationChangeExceeded(m_locationChangeCount, allowMore);
    return allowMore;
}

void THttpClient::startRelocation() {
    ++m_locationChangeCount;
    if (!relocationAllowed()) {
        // The redirect itself is the answer.
        m_locationFlag = false;
        keepReplyBody();
        endRequest();
        return;
    }
    // m_target already holds the new target, so the next GET is posted on the open connection only
    // when that connection matches it and is not to close.
    if (connectedToTarget() && !m_reader.closeAfterReply()) {
        if (OnLocationChange)
            OnLocationChange();
        m_redirectBody.clear();
        postLogin();
        return;
    }
    dropConnection();
    locationSessionClosed();
}

void THttpClient::locationSessionClosed() {
    TUrlParts target = m_target;
    // Anything after '#' is cut off before parsing, so the fragment never reaches the request
    // line.
    ParseURL(m_location.substr(0, m_location.find('#')), target);
    applyUrlDefaults(target);
    m_target = target;
    m_locationFlag = false;
    ++m_locationChangeCount;
    if (!relocationAllowed()) {
        keepReplyBody();
        endRequest();
        return;
    }
    if (OnLocationChange)
        OnLocationChange();
    m_redirectBody.clear();
    postLogin();
}

// A connection still open to the same host, port and protocol carries the request at once;
// anything else is dropped and a new connection made.
void THttpClient::sendOrConnect() {
    if (connectedToTarget()) {
        setState(THttpState::httpConnected);
        setState(THttpState::httpWaitingHeader);
        sendRequest("GET", m_requestVer);
        return;
    }
    dropConnection();
    setState(THttpState::httpNotConnected);
    login();
}

// The next GET of a relocation starts from the event loop, never inside the event that read
// the redirect.
void THttpClient::postLogin() {
    m_requestRound.post([this] {
        // A request that was aborted meanwhile is ready, so a log-in message still in flight does
        // nothing.
        if (m_state != THttpState::httpReady)
            onLoginMessage();
    });
}

void THttpClient::onLoginMessage() {
    m_locationFlag = false;
    // The reader is reset for the next reply, and the silence count restarts as the redirect is
    // followed.
    clearResults();
    markActivity();
    sendOrConnect();
}

} // namespace vaultry
