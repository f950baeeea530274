#include "storage/login.h"
#include "app/dialog_font.h"

#include "app/app_state.h"
#include "base/text.h"
#include "build_config.h"
#include "net/http_client.h"
#include "storage/certificate_trust.h"
#include "storage/crypt.h"
#include "storage/login_reply.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <sstream>

namespace {

constexpr const char* kScriptPath = "/~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=";

std::string utf8(const QString& text) {
    return text.toStdString();
}

// The notice and the receive stream belong to the GET alone, however it ends.
class TGetScope {
public:
    TGetScope(vaultry::THttpClient& client, std::ostream& body) : m_client(client) {
        m_client.RcvdStream = &body;
        App().ShowNotice("Checking Username and Password...");
    }
    ~TGetScope() {
        App().HideNotice();
        m_client.RcvdStream = nullptr;
    }
    TGetScope(const TGetScope&) = delete;
    TGetScope& operator=(const TGetScope&) = delete;

private:
    vaultry::THttpClient& m_client;
};

} // namespace

TfrmLogin::TfrmLogin(QWidget* parent) : TfrmBase(parent) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("Login"));
    setFont(dialog_font::arial(8));
    setWindowFlag(Qt::WindowMinimizeButtonHint, false);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, true);
    setFixedSize(198, 94);

    Label1 = new QLabel(QStringLiteral("User Name"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    // 4 pixels left of its design place: "User Name" would touch the edit box beside it.
    Label1->move(6, 14);
    Label1->adjustSize();
    Label2 = new QLabel(QStringLiteral("Password"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(13, 38);
    Label2->adjustSize();

    edUsername = new QLineEdit(this);
    edUsername->setObjectName(QStringLiteral("edUsername"));
    edUsername->setGeometry(67, 10, 121, 22);
    edPassword = new QLineEdit(this);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setGeometry(67, 34, 121, 22);
    edPassword->setEchoMode(QLineEdit::Password);
    edPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));

    btnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"),
                            this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(35, 64, 75, 25);
    btnCancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(114, 64, 75, 25);
    // Neither button is the default: Enter only moves the focus.
    for (QPushButton* button : {btnOK, btnCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setTabOrder(edUsername, edPassword);
    setTabOrder(edPassword, btnOK);
    setTabOrder(btnOK, btnCancel);
    connect(btnOK, &QPushButton::clicked, this, &TfrmLogin::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmLogin::btnCancelClick);

    HttpClient = new vaultry::THttpClient(this);
    HttpClient->setObjectName(QStringLiteral("HttpClient"));

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    edUsername->setFocus();
}

TfrmLogin::~TfrmLogin() = default;

std::string TfrmLogin::LoginHost() {
    const QByteArray fromEnvironment = qgetenv("VAULTRY_LOGIN_HOST");
    return fromEnvironment.isEmpty() ? std::string(VAULTRY_DEFAULT_LOGIN_HOST)
                                     : fromEnvironment.toStdString();
}

std::string TfrmLogin::LoginUrlPrefix() {
    const std::string host = LoginHost();
    // The host may name its scheme ("https://host:port"); without one it is plain http.
    const bool hasScheme = host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0;
    std::string prefix = hasScheme ? host : "http://" + host;
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix + kScriptPath;
}

std::string TfrmLogin::UrlEscaped(const std::string& text) {
    // Only what a request line cannot carry, as a browser does; everything else stays as typed
    // so that names the login script already knows arrive unchanged.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string TfrmLogin::EnteredPassword() const {
    return vaultry::trimText(utf8(edPassword->text()));
}

std::string TfrmLogin::CheckAccount() {
    std::string result = CanConnectNo;
    const TCrypt crypt;
    if (edUsername->text().isEmpty() || edPassword->text().isEmpty()) {
        App().Beep();
        App().InfoBox("Please enter a Username and Password.");
        return result;
    }
    EnteredUser = vaultry::trimText(utf8(edUsername->text()));
    PasswordDigest = crypt.Digest(utf8(edPassword->text()));
    HttpClient->URL = LoginUrlPrefix() + UrlEscaped(EnteredUser) + "&hash=" + PasswordDigest;
    HttpClient->TlsCaFile = TlsCaFile;
    HttpClient->TlsCheck = CheckServerCertificate;

    std::ostringstream body;
    try {
        TGetScope scope(*HttpClient, body);
        HttpClient->Get();
    } catch (const vaultry::EHttpException&) {
        FailureText = HttpClient->TlsFailure();
        return HttpGetFailed;
    }
    // A connection closed without a word is no reply (and no "Bad data." either). A reply
    // with no header at all has status 0 too, but its body is the answer.
    if (HttpClient->RcvdHeader().empty() && HttpClient->RcvdCount() == 0)
        return HttpGetFailed;

    const TLoginReply reply = readLoginReply(body.str(), crypt);
    switch (reply.Verdict) {
    case TLoginVerdict::BadData:
        App().Beep();
        App().ErrorBox("Bad data.");
        break;
    case TLoginVerdict::Refused:
        break;
    case TLoginVerdict::Accepted:
        StoreUser = reply.StoreUser;
        StorePassword = reply.StorePassword;
        result = CanConnectYes;
        break;
    }
    return result;
}

void TfrmLogin::btnOKClick() {
    // The GET keeps the event loop turning, so OK can be pressed again while it runs.
    if (m_checking || m_canceled)
        return;
    m_checking = true;
    const std::string result = CheckAccount();
    m_checking = false;
    if (m_canceled)
        return; // Cancel pressed during the check has already ended the dialog.
    Status = result;
    accept();
}

void TfrmLogin::btnCancelClick() {
    EnteredUser.clear();
    PasswordDigest.clear();
    Status = UserCanceled;
    m_canceled = true;
    if (m_checking)
        HttpClient->Abort();
    reject();
}

void TfrmLogin::keyPressEvent(QKeyEvent* event) {
    // Escape does not cancel this dialog.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    TfrmBase::keyPressEvent(event);
}

void TfrmLogin::closeEvent(QCloseEvent* event) {
    // The close box leaves the fields as they are; a check in flight is not waited for.
    if (m_checking)
        HttpClient->Abort();
    TfrmBase::closeEvent(event);
}
