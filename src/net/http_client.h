#pragma once

#include "base/life_guard.h"
#include "base/silence_timer.h"
#include "net/async_socket.h"
#include "net/http_reply_reader.h"
#include "net/url.h"

#include <QObject>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vaultry {

// The one error the HTTP client raises: a reason text and a code (the status code, or 1 for a
// busy client, 5 for an unsupported version).
class EHttpException : public std::runtime_error {
public:
    EHttpException(const std::string& reason, int code)
        : std::runtime_error(reason), m_code(code) {}
    int ErrorCode() const { return m_code; }

private:
    int m_code;
};

enum class THttpState {
    httpReady,
    httpNotConnected,
    httpConnected,
    httpDnsLookup,
    httpDnsLookupDone,
    httpWaitingHeader,
    httpWaitingBody,
    httpBodyReceived,
    httpWaitingProxyConnect,
    httpClosing,
    httpAborting
};

enum class THttpRequest { httpABORT, httpGET, httpPOST, httpPUT, httpHEAD, httpCLOSE };

const char* httpStateName(THttpState state);

// An HTTP/1.0 (or 1.1) GET client driven by socket events and posted messages on the thread
// that created it. Get() blocks its caller but keeps the event loop turning.
class THttpClient : public QObject, private THttpReplySink {
public:
    explicit THttpClient(QObject* parent = nullptr);
    ~THttpClient() override;
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Settings.
    std::string URL;
    std::string Agent = "Mozilla/4.0 (compatible; Vaultry)";
    std::string Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    bool FollowRelocation = true;
    int LocationChangeMaxCount = 5;
    bool NoCache = false;
    std::string LocalAddr = "0.0.0.0";
    std::string Connection;
    std::string Sender;
    std::string Reference;
    std::string AcceptLanguage;
    std::string Cookie;
    // Seconds without any sign of life from the server after which a request fails;
    // 0 or less waits for ever.
    int Timeout = 30;
    // CA certificates that an https server's certificate must lead to; empty: the system's CA
    // store. The certificate must also name the URL's host. TlsCheck, when set, decides on
    // the certificate instead (it may ask the user: the request's time-out stands still
    // meanwhile); nothing is sent before its answer.
    std::string TlsCaFile;
    TlsCertificateCheck TlsCheck;
    // Body bytes go here (at its current position); null drops them.
    std::ostream* RcvdStream = nullptr;

    const std::string& RequestVer() const { return m_requestVer; }
    // Raises EHttpException "Insupported HTTP version" (code 5) for anything but 1.0 and 1.1.
    void SetRequestVer(const std::string& version);

    // Results of the last request.
    THttpState State() const { return m_state; }
    int StatusCode() const { return m_reader.statusCode(); }
    const std::string& ReasonPhrase() const { return m_reader.reasonPhrase(); }
    const std::vector<std::string>& RcvdHeader() const { return m_reader.header(); }
    long long ContentLength() const { return m_reader.contentLength(); }
    const std::string& ContentType() const { return m_reader.contentType(); }
    const std::string& TransferEncoding() const { return m_reader.transferEncoding(); }
    const std::string& Location() const { return m_location; }
    long long RcvdCount() const { return m_reader.rcvdCount(); }
    int ErrorCode() const { return m_errorCode; }
    // Why TLS ended the last request ("TLS with HOST failed: REASON"); empty when it did not.
    const std::string& TlsFailure() const { return m_tlsFailure; }
    int LocationChangeCount() const { return m_locationChangeCount; }

    // Blocking GET: returns for status codes below 400 and for 401 and 407; raises
    // EHttpException (reason phrase, status code) otherwise, and with code 501 when an https
    // request was sent on to plain http (a relocation that is never followed).
    void Get();
    // Starts a GET; OnRequestDone reports its end.
    void GetAsync();
    void Abort();

    // Events.
    std::function<void(THttpState)> OnStateChange;
    std::function<void(std::vector<std::string>& lines)> OnBeforeHeaderSend;
    std::function<void(const std::string& line)> OnHeaderData;
    std::function<void()> OnHeaderEnd;
    std::function<void(const char* data, std::size_t length)> OnDocData;
    std::function<void()> OnDocEnd;
    std::function<void()> OnLocationChange;
    std::function<void(int count, bool& allowMoreRelocations)> OnLocationChangeExceeded;
    std::function<void(int errorCode)> OnSessionClosed;
    std::function<void(THttpRequest request, int errorCode)> OnRequestDone;

private:
    void doRequestSync(THttpRequest request);
    void doRequestAsync(THttpRequest request);
    void login();
    void sendRequest(const std::string& method, const std::string& version);
    void startRelocation();
    void locationSessionClosed();

    void setState(THttpState state);
    void postRequestDone();
    void abortRequest(const std::string& reason);
    void endRequest();
    void failRequest(int code, const std::string& reason);
    void dropConnection();
    void clearResults();
    bool connectedToTarget() const;
    void sendOrConnect();
    void keepReplyBody();
    bool relocationAllowed();
    void markActivity();

    // Socket events.
    void socketDnsLookupDone(int error);
    void socketSessionConnected(int error);
    void socketDataAvailable(int error);
    void socketSessionClosed(int error);

    // What the reply reader reports.
    void replyHeaderLine(const std::string& line) override;
    void replyLocation(const std::string& value) override;
    void replyHeaderEnd() override;
    void replyNoBody() override;
    void replyBodyBegin() override;
    void replyBody(const char* data, std::size_t length) override;
    void replyBodyComplete() override;
    void replyFailed(const std::string& reason) override;

    // Posted message handlers.
    void onSetReadyMessage();
    void postLogin();
    void onLoginMessage();
    void onSilence();
    TlsVerdict checkCertificate(const TlsCertificate& peer);

    TAsyncSocket m_socket;
    THttpReplyReader m_reader;
    std::string m_requestVer = "1.0";
    THttpState m_state = THttpState::httpReady;
    THttpRequest m_requestType = THttpRequest::httpGET;

    TUrlParts m_target;
    TUrlParts m_connected; // host, port and protocol of the open connection
    std::string m_location;
    bool m_locationFlag = false;
    int m_locationChangeCount = 0;
    bool m_downgradeRefused = false; // an https request was sent on to http: never followed
    bool m_ending = false;
    int m_errorCode = 0;
    std::string m_tlsFailure;
    // The body of a reply that is being redirected: it reaches the caller's stream only when
    // the relocation is not followed.
    std::string m_redirectBody;
    // Seconds of Timeout without a byte from the server end the request, blocking or not.
    SilenceTimer m_silence;
    // The set-ready and log-in messages belong to one request (a round): those posted for an
    // earlier request find it over. The request-done message reports what it carries, so it
    // only needs the client itself.
    LifeGuard m_requestRound;
    LifeGuard m_life; // last: gone before anything else of the client
};

} // namespace vaultry
