/*
 * Drives the login dialog TfrmLogin from typed fields to its Status word, against a scripted HTTP
 * server or a small login service. On OK the dialog checks that both fields are filled and hashes
 * the trimmed password to SHA-1 hex. It then sends one GET to a URL built from the login host and
 * the escaped user name, keeping a notice up while it waits, and reads the reply through
 * readLoginReply. Status ends as the word for yes, no, a failed request or a cancel, and the tests
 * check the notice is gone afterwards. Only empty fields and bad data show a box, each with one
 * beep.
 */
#include "storage/login.h"

#include "app/app_state.h"
#include "app/messagenowait.h"
#include "build_config.h"
#include "net/http_client.h"
#include "support/box_recorder.h"
#include "support/fake_http_server.h"
#include "support/login_service.h"
#include "support/modal_driver.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::LoginAccount;
using testing_support::LoginService;
using testing_support::reply;
using testing_support::UiRecorder;

namespace {

const char* const kNeedBoth = "Please enter a Username and Password.";

// Reference digest computed by Qt, separate from the dialog's own hashing, in lowercase hex.
std::string sha1Hex(const char* text) {
    return QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha1)
        .toHex()
        .toStdString();
}

// Points the dialog at a login host for the lifetime of the object.
class LoginHost {
public:
    // Sets the host the dialog reads from VAULTRY_LOGIN_HOST. The destructor unsets it, so the
    // default host is back once the object goes out of scope.
    explicit LoginHost(const std::string& hostPort) {
        qputenv("VAULTRY_LOGIN_HOST", QByteArray::fromStdString(hostPort));
    }
    ~LoginHost() { qunsetenv("VAULTRY_LOGIN_HOST"); }
    // Copies are deleted so the variable is unset once, by its one owner.
    LoginHost(const LoginHost&) = delete;
    LoginHost& operator=(const LoginHost&) = delete;
};

std::string hostOf(const FakeHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// Fills the fields and presses OK the way the click handler runs, without a modal loop.
std::string login(TfrmLogin& dialog, const char* user, const char* password) {
    dialog.edUsername->setText(QString::fromUtf8(user));
    dialog.edPassword->setText(QString::fromUtf8(password));
    // Calls the click handler directly; Status is final when it returns.
    dialog.btnOKClick();
    return dialog.Status;
}

class LoginAgainstService : public ::testing::Test {
protected:
    // A service that failed to start stops the test here; exportLoginHost points the dialog at the
    // service.
    void SetUp() override {
        ASSERT_TRUE(m_service.running()) << m_service.error();
        m_service.exportLoginHost();
    }

    UiRecorder m_boxes;
    // Two accounts: the login name and password, then the storage user and password the dialog
    // must end with.
    LoginService m_service{{{"John Smith", "pw 1", "ftpjohn", "Secret_1", 4},
                            {"ann", "Ann's pass", "ftp_ann", "X9!", 2}}};
};

} // namespace

TEST_F(LoginAgainstService, AcceptedLoginDecodesTheCredentials) {
    TfrmLogin dialog;
    // The notice is up exactly while the GET runs.
    std::vector<std::string> noticeDuringGet;
    // Records the notice text at each state change of the request, showing it stays up throughout
    // the GET.
    dialog.HttpClient->OnStateChange = [&](vaultry::THttpState) {
        const auto* notice = App().NoticeWindow();
        noticeDuringGet.push_back(notice && notice->isVisible()
                                      ? notice->lblMessage->text().toStdString()
                                      : std::string("(none)"));
    };
    // Both fields are trimmed at the ends before use: the user as stored, the password before
    // hashing.
    EXPECT_EQ(login(dialog, "  John Smith \t", "  pw 1  "), TfrmLogin::CanConnectYes);
    EXPECT_EQ(dialog.EnteredUser, "John Smith");
    EXPECT_EQ(dialog.PasswordDigest, sha1Hex("pw 1"));
    EXPECT_EQ(dialog.StoreUser, "ftpjohn");
    EXPECT_EQ(dialog.StorePassword, "Secret_1");
    EXPECT_EQ(dialog.EnteredPassword(), "pw 1");
    EXPECT_TRUE(m_boxes.boxes().empty());
    EXPECT_EQ(m_boxes.beeps(), 0);
    ASSERT_FALSE(noticeDuringGet.empty());
    for (const auto& text : noticeDuringGet)
        EXPECT_EQ(text, "Checking Username and Password...");
    EXPECT_EQ(App().NoticeWindow(), nullptr);
}

TEST_F(LoginAgainstService, RunsModallyAndEndsWithTheStatus) {
    TfrmLogin dialog;
    // When the modal dialog opens, the driver fills both fields and clicks OK inside exec's loop.
    // A successful login ends exec and hides the dialog.
    testing_support::onModalNamed(QStringLiteral("frmLogin"), [](QWidget* modal) {
        testing_support::setText(modal, QStringLiteral("edUsername"), QStringLiteral("ann"));
        testing_support::setText(modal, QStringLiteral("edPassword"), QStringLiteral("Ann's pass"));
        testing_support::click(modal, QStringLiteral("btnOK"));
    });
    dialog.exec();
    EXPECT_EQ(dialog.Status, TfrmLogin::CanConnectYes);
    EXPECT_EQ(dialog.StoreUser, "ftp_ann");
    EXPECT_EQ(dialog.StorePassword, "X9!");
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(LoginAgainstService, RefusedLoginShowsNothing) {
    // A wrong password, a doubled inner space or lower-case letters in the name are all refused,
    // since only the ends are trimmed. Refusals show no box and no beep, unlike bad data.
    const char* attempts[][2] = {
        {"John Smith", "pw 2"}, {"John  Smith", "pw 1"}, {"john smith", "pw 1"}, {"nobody", "x"}};
    for (const auto& attempt : attempts) {
        TfrmLogin dialog;
        EXPECT_EQ(login(dialog, attempt[0], attempt[1]), TfrmLogin::CanConnectNo) << attempt[0];
        EXPECT_EQ(dialog.StoreUser, "");
        EXPECT_EQ(dialog.StorePassword, "");
    }
    EXPECT_TRUE(m_boxes.boxes().empty());
    EXPECT_EQ(m_boxes.beeps(), 0);
}

TEST(Login, EmptyFieldsAskForBothWithoutARequest) {
    // The server would refuse, but no request should reach it while a field is empty.
    FakeHttpServer server({reply("HTTP/1.0 200 OK\r\n\r\na,CAN_CONNECT_NO,-,-,0")});
    LoginHost host(hostOf(server));
    const char* fields[][2] = {{"", "pw"}, {"john", ""}, {"", ""}};
    // Each empty combination gives one info box with one beep and leaves EnteredUser unset.
    for (const auto& field : fields) {
        UiRecorder boxes;
        TfrmLogin dialog;
        EXPECT_EQ(login(dialog, field[0], field[1]), TfrmLogin::CanConnectNo);
        EXPECT_EQ(boxes.texts(TBoxKind::Info), std::vector<QString>{QString::fromUtf8(kNeedBoth)});
        EXPECT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.beeps(), 1);
        EXPECT_EQ(dialog.EnteredUser, "");
    }
    EXPECT_EQ(server.connections(), 0);

    // Spaces alone count as filled in.
    UiRecorder boxes;
    TfrmLogin dialog;
    EXPECT_EQ(login(dialog, "   ", "pw"), TfrmLogin::CanConnectNo);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(server.connections(), 1);
}

// An HTTP error status fails the request silently, except 401, whose body is read like a 200
// reply; only bad data shows the error box. Chunked bodies are joined before reading, and a body
// shorter than its Content-Length fails.
TEST(Login, ServerRepliesBecomeStatusWords) {
    struct Case {
        const char* name;
        FakeReply reply;
        const char* status;
        const char* errorBox; // nullptr: no box, no beep
    } cases[] = {
        {"404",
         reply("HTTP/1.0 404 Not Found\r\nContent-Length: 27\r\n\r\na,CAN_CONNECT_YES,abc,abc,b"),
         TfrmLogin::HttpGetFailed, nullptr},
        {"500", reply("HTTP/1.0 500 Oops\r\n\r\n"), TfrmLogin::HttpGetFailed, nullptr},
        {"401 with empty body", reply("HTTP/1.0 401 Unauthorized\r\n\r\n"), TfrmLogin::CanConnectNo,
         "Bad data."},
        {"401 with a body",
         reply("HTTP/1.0 401 No\r\nContent-Length: 27\r\n\r\na,CAN_CONNECT_YES,abc,abc,b"),
         TfrmLogin::CanConnectYes, nullptr},
        {"four fields", reply("HTTP/1.0 200 OK\r\n\r\na,CAN_CONNECT_YES,abc,abc"),
         TfrmLogin::CanConnectNo, "Bad data."},
        {"accepted, chunked",
         reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "11\r\na,CAN_CONNECT_YES\r\nA\r\n,abc,abc,b\r\n0\r\n\r\n"),
         TfrmLogin::CanConnectYes, nullptr},
        {"body cut short",
         reply("HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\na,CAN_CONNECT_YES,abc,abc,b"),
         TfrmLogin::HttpGetFailed, nullptr},
        // A reply with no header at all is all body: the login goes on with it. One cut inside
        // its header, or no reply at all, is a failed request.
        {"all body, no header", reply("<HTML>ok,CAN_CONNECT_YES,abc,abc,end"),
         TfrmLogin::CanConnectYes, nullptr},
        {"all body, no header, with a line end", reply("<HTML>ok,CAN_CONNECT_YES,abc,abc,end\r\n"),
         TfrmLogin::CanConnectYes, nullptr},
        {"header cut", reply("HTTP/1.0 200 OK\r\nContent-Type: text/pl"), TfrmLogin::HttpGetFailed,
         nullptr},
        {"closed without a word", reply(""), TfrmLogin::HttpGetFailed, nullptr},
    };
    // Each case gets its own server, host and recorder, so boxes and connections never mix between
    // cases.
    for (const auto& c : cases) {
        FakeHttpServer server({c.reply});
        LoginHost host(hostOf(server));
        UiRecorder boxes;
        TfrmLogin dialog;
        EXPECT_EQ(login(dialog, "user", "pass"), c.status) << c.name;
        if (c.errorBox) {
            EXPECT_EQ(boxes.texts(TBoxKind::Error),
                      std::vector<QString>{QString::fromUtf8(c.errorBox)})
                << c.name;
            EXPECT_EQ(boxes.beeps(), 1) << c.name;
        } else {
            EXPECT_TRUE(boxes.boxes().empty()) << c.name;
            EXPECT_EQ(boxes.beeps(), 0) << c.name;
        }
        // Every accepted reply here carries abc for both credentials, and both decode to AA.
        if (dialog.Status == TfrmLogin::CanConnectYes) {
            EXPECT_EQ(dialog.StoreUser, "AA") << c.name;
            EXPECT_EQ(dialog.StorePassword, "AA") << c.name;
        }
        EXPECT_EQ(App().NoticeWindow(), nullptr) << c.name;
    }
}

TEST(Login, NoReplyFailsAfterTheTimeout) {
    // The server accepts the connection and sends nothing, so only the client's timeout ends the
    // request.
    FakeHttpServer server({FakeReply{{}, false}});
    LoginHost host(hostOf(server));
    UiRecorder boxes;
    TfrmLogin dialog;
    // The timeout is cut to 1 so the test does not wait out the default.
    dialog.HttpClient->Timeout = 1;
    EXPECT_EQ(login(dialog, "user", "pass"), TfrmLogin::HttpGetFailed);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(App().NoticeWindow(), nullptr);
}

// Cancel before any request sets UserCanceled and leaves the entered user and digest empty.
TEST(Login, CancelWithoutARequest) {
    UiRecorder boxes;
    TfrmLogin dialog;
    dialog.edUsername->setText(QStringLiteral("john"));
    dialog.edPassword->setText(QStringLiteral("pw"));
    dialog.btnCancelClick();
    EXPECT_EQ(dialog.Status, TfrmLogin::UserCanceled);
    EXPECT_EQ(dialog.EnteredUser, "");
    EXPECT_EQ(dialog.PasswordDigest, "");
    EXPECT_TRUE(boxes.boxes().empty());
}

// While the GET waits, a second OK starts nothing and Cancel ends the wait and the dialog.
TEST(Login, ButtonsDuringTheRequest) {
    FakeHttpServer server({FakeReply{{}, false}});
    LoginHost host(hostOf(server));
    UiRecorder boxes;
    TfrmLogin dialog;
    int connectionsAtSecondOk = -1;
    testing_support::onModalNamed(QStringLiteral("frmLogin"), [&](QWidget* modal) {
        testing_support::setText(modal, QStringLiteral("edUsername"), QStringLiteral("user"));
        testing_support::setText(modal, QStringLiteral("edPassword"), QStringLiteral("pass"));
        // 300 ms into the wait a second OK is pressed; the connection count read right after it
        // must still be 1.
        QTimer::singleShot(300, [&] {
            dialog.btnOK->click();
            connectionsAtSecondOk = server.connections();
        });
        // Cancel at 600 ms must end both the wait and the dialog, well inside the 5-second bound
        // checked below.
        QTimer::singleShot(600, [&] { dialog.btnCancel->click(); });
        testing_support::click(modal, QStringLiteral("btnOK"));
    });
    QElapsedTimer clock;
    clock.start();
    dialog.exec();
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(connectionsAtSecondOk, 1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(dialog.Status, TfrmLogin::UserCanceled);
    EXPECT_EQ(dialog.EnteredUser, "");
    EXPECT_EQ(dialog.PasswordDigest, "");
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(App().NoticeWindow(), nullptr);
}

TEST(Login, LayoutTextsAndTabOrder) {
    TfrmLogin dialog;
    EXPECT_EQ(dialog.objectName(), QStringLiteral("frmLogin"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Login"));
    EXPECT_EQ(dialog.size(), QSize(198, 94));
    EXPECT_EQ(dialog.Label1->text(), QStringLiteral("User Name"));
    EXPECT_EQ(dialog.Label1->pos(), QPoint(6, 14)); // moved left, clear of the edit box
    EXPECT_EQ(dialog.Label2->text(), QStringLiteral("Password"));
    EXPECT_EQ(dialog.Label2->pos(), QPoint(13, 38));
    EXPECT_EQ(dialog.edUsername->geometry(), QRect(67, 10, 121, 22));
    EXPECT_EQ(dialog.edPassword->geometry(), QRect(67, 34, 121, 22));
    EXPECT_EQ(dialog.edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.btnOK->geometry(), QRect(35, 64, 75, 25));
    EXPECT_EQ(dialog.btnOK->text(), QStringLiteral("OK"));
    EXPECT_EQ(dialog.btnCancel->geometry(), QRect(114, 64, 75, 25));
    EXPECT_EQ(dialog.btnCancel->text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(dialog.btnOK->isDefault() || dialog.btnOK->autoDefault());
    EXPECT_FALSE(dialog.btnCancel->isDefault() || dialog.btnCancel->autoDefault());
    // All result fields start empty before any button is pressed.
    for (auto* field : {&dialog.EnteredUser, &dialog.PasswordDigest, &dialog.Status,
                        &dialog.StoreUser, &dialog.StorePassword})
        EXPECT_TRUE(field->empty());

    dialog.show();
    dialog.activateWindow();
    // Focus checks need an active window, so the test waits until the window system activates the
    // dialog.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.edUsername->setFocus();
    QWidget* order[] = {dialog.edUsername, dialog.edPassword, dialog.btnOK, dialog.btnCancel};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(order[i]->nextInFocusChain(), order[i + 1]) << i;

    // Enter walks to OK without pressing it; Escape does not close the dialog.
    QTest::keyClick(dialog.edUsername, Qt::Key_Return);
    EXPECT_TRUE(dialog.edPassword->hasFocus());
    QTest::keyClick(dialog.edPassword, Qt::Key_Return);
    EXPECT_TRUE(dialog.btnOK->hasFocus());
    QTest::keyClick(dialog.btnOK, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.Status, "");

    // The close box leaves every field as it was.
    dialog.close();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.Status, "");
}

TEST(Login, LoginHostComesFromTheEnvironmentWhenSet) {
    {
        // The prefix is the scheme, then the host from the environment, then a fixed script path
        // ending in the user name parameter.
        LoginHost host("127.0.0.1:8123");
        EXPECT_EQ(TfrmLogin::LoginUrlPrefix(),
                  "http://127.0.0.1:8123/~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=");
    }
    // Outside the scope the variable is unset and the built-in default host applies.
    EXPECT_EQ(TfrmLogin::LoginHost(), VAULTRY_DEFAULT_LOGIN_HOST);
}

TEST(Login, LoginHostMayNameItsScheme) {
    // A host may carry its own scheme, kept as given, and a trailing slash is dropped; a bare host
    // and port get http.
    const char* rows[][2] = {
        {"https://www.example.com", "https://www.example.com"},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
    };
    for (const auto& row : rows) {
        LoginHost host(row[0]);
        EXPECT_EQ(TfrmLogin::LoginUrlPrefix(),
                  std::string(row[1]) + "/~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=");
    }
}

// Only what a request line cannot carry is encoded; every other name goes out as typed.
TEST(Login, UserNameEscapingInTheUrl) {
    // Space, tab, DEL and each byte of a UTF-8 letter become % with two uppercase hex digits.
    // Reserved signs such as + % & = / ? ~ pass unchanged.
    const char* rows[][2] = {
        {"john", "john"},
        {"a+b%41&c=d/e?f~g", "a+b%41&c=d/e?f~g"},
        {"John Smith", "John%20Smith"},
        {"Zo\xC3\xAB", "Zo%C3%AB"},
        {"tab\there", "tab%09here"},
        {"del\x7F", "del%7F"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TfrmLogin::UrlEscaped(row[0]), row[1]) << row[0];
}
