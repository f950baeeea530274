#include "app/app_state.h"
#include "app/qt_text.h"

#include "app/messagenowait.h"
#include "base/termination.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>

namespace {

TApp* g_app = nullptr;

class RealUiSeam : public TUiSeam {
public:
    TBoxAnswer messageBox(TBoxKind kind, const QString& caption, const QString& text) override {
        QMessageBox::Icon icon = QMessageBox::Warning;
        QMessageBox::StandardButtons buttons = QMessageBox::Ok;
        switch (kind) {
        case TBoxKind::Info:
            icon = QMessageBox::Information;
            break;
        case TBoxKind::Error:
        case TBoxKind::Failure:
            icon = QMessageBox::Critical;
            break;
        case TBoxKind::Warning:
            break;
        case TBoxKind::Ask:
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        }
        QMessageBox box(icon, caption, text, buttons);
        // Texts come from servers and file names: a "<" must show as itself, not as markup.
        box.setTextFormat(Qt::PlainText);
        if (kind == TBoxKind::Ask) {
            box.setDefaultButton(QMessageBox::Yes);
            box.setEscapeButton(QMessageBox::No);
        }
        const int answer = box.exec();
        if (kind != TBoxKind::Ask)
            return TBoxAnswer::Ok;
        return answer == QMessageBox::Yes ? TBoxAnswer::Yes : TBoxAnswer::No;
    }

    void beep() override { QApplication::beep(); }

    QString browseForFolder(QWidget* parent, const QString& title) override {
        return QFileDialog::getExistingDirectory(parent, title);
    }
};

} // namespace

TApp::TApp() : m_seam(std::make_unique<RealUiSeam>()) {
    if (!g_app)
        g_app = this;
}

TApp::~TApp() {
    if (g_app == this)
        g_app = nullptr;
}

TApp& App() {
    // No window made one (a part used on its own, as in tests): this one is made on first use
    // and lives, unowned, until the process ends.
    if (!g_app)
        g_app = new TApp();
    return *g_app;
}

void TApp::ShowNotice(const std::string& text) {
    if (!m_notice) {
        m_notice = std::make_unique<TfrmMessageNoWait>();
        m_notice->show();
    }
    m_notice->setMessage(q(text));
}

void TApp::AppendNotice(const std::string& text) {
    if (m_notice)
        m_notice->setMessage(m_notice->lblMessage->text() + q(text));
}

void TApp::HideNotice() {
    if (m_notice) {
        m_notice->close();
        m_notice.reset();
    }
}

void TApp::InfoBox(const std::string& text) {
    m_seam->messageBox(TBoxKind::Info, QString::fromLatin1(Caption), q(text));
}

void TApp::ErrorBox(const std::string& text) {
    m_seam->messageBox(TBoxKind::Error, QString::fromLatin1(Caption), q(text));
}

void TApp::WarningBox(const std::string& text) {
    m_seam->messageBox(TBoxKind::Warning, QString::fromLatin1(Caption), q(text));
}

bool TApp::AskBox(const std::string& text) {
    return m_seam->messageBox(TBoxKind::Ask, QString::fromLatin1(Caption), q(text)) ==
           TBoxAnswer::Yes;
}

void TApp::FailureBox(const std::string& message) {
    m_seam->messageBox(TBoxKind::Failure, QStringLiteral("vaultry"), q(message));
}

void TApp::Beep() {
    m_seam->beep();
}

QString TApp::BrowseForFolder(QWidget* parent, const QString& title) {
    return m_seam->browseForFolder(parent, title);
}

void TApp::Terminate() {
    vaultry::setApplicationTerminating(true);
    // exit() ends every running loop, the nested modal ones too, and makes any loop started
    // afterwards return at once. quit() would first try to close every window, which a window
    // may refuse, leaving the run hanging.
    QCoreApplication::exit(0);
}

bool TApp::Terminating() const {
    return vaultry::applicationTerminating();
}

void TApp::setUiSeam(std::unique_ptr<TUiSeam> seam) {
    m_seam = seam ? std::move(seam) : std::make_unique<RealUiSeam>();
}

TUiSeam& TApp::uiSeam() {
    return *m_seam;
}
