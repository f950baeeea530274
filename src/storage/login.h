#pragma once

#include "app/frm_base.h"

#include <string>

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vaultry {
class THttpClient;
}

// The login dialog: asks for user name and password, checks them with the service's login
// script in one GET, and ends with a status word. One dialog serves one attempt: the caller
// creates it, runs exec(), reads the fields below and destroys it.
class TfrmLogin : public TfrmBase {
    Q_OBJECT
public:
    static constexpr const char* CanConnectYes = "CAN_CONNECT_YES";
    static constexpr const char* CanConnectNo = "CAN_CONNECT_NO";
    static constexpr const char* HttpGetFailed = "HTTP_GET_FAILED";
    static constexpr const char* UserCanceled = "USER_CANCELED";

    explicit TfrmLogin(QWidget* parent = nullptr);
    ~TfrmLogin() override;

    // Results (UTF-8). Status stays empty when the dialog was closed by its close box.
    std::string EnteredUser;
    std::string PasswordDigest;
    std::string Status;
    std::string StoreUser;
    std::string StorePassword;
    // Said instead of "Login failed." when the GET failed for TLS (the login host's certificate,
    // its handshake): "TLS with HOST failed: REASON". Empty otherwise.
    std::string FailureText;

    // The trimmed text of edPassword: the archive password after an accepted login.
    std::string EnteredPassword() const;

    // Runs the check against the login script and returns the status word.
    std::string CheckAccount();

    // CA certificates for an https login host (serv.ini "cafile"); empty: the system's store.
    std::string TlsCaFile;

    // The login host's scheme ("http://" when it names none) + host + the script's path and
    // first query key.
    static std::string LoginUrlPrefix();
    // The build's login host, or VAULTRY_LOGIN_HOST from the environment. It may carry
    // ":port" and a scheme: "https://host:8443".
    static std::string LoginHost();
    // text with spaces, control characters and bytes above 0x7F percent-encoded ("%20").
    static std::string UrlEscaped(const std::string& text);

    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* edUsername;
    QLineEdit* edPassword;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    vaultry::THttpClient* HttpClient;

public slots:
    void btnOKClick();
    void btnCancelClick();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_checking = false;
    bool m_canceled = false;
};
