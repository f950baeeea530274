/*
 * Builds the modal question shown when a server's certificate fails the usual checks: a message
 * naming the host and the problem, a grid of the certificate's subject, issuer, dates and
 * fingerprint, and Trust and Cancel buttons wired to accept and reject. A timer started in the
 * constructor calls watch() every kWatchMs. watch() rejects the dialog once the run is terminating
 * or the cancel counter has moved since construction, so an open dialog cannot outlast the wait it
 * belongs to.
 */
#include "storage/trust_dialog.h"

#include "app/app_state.h"
#include "app/dialog_font.h"
#include "app/qt_text.h"
#include "base/termination.h"
#include "base/wait.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// How often the dialog looks whether the run is ending or the user gave up elsewhere.
constexpr int kWatchMs = 100;
// In pixels; below this the wrapped message and question would break into short lines, see the
// width chosen in the constructor.
constexpr int kMinTextWidth = 380;

// Every value label is plain text and mouse-selectable, so text taken from the certificate shows
// literally, never as markup, and can be copied.
QLabel* valueLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText); // names come from the server
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The fingerprint in two rows of 16 pairs, so it can be read against the provider's.
QString fingerprintRows(const std::string& fingerprint) {
    // When the fingerprint is 32 colon-separated pairs, 95 characters, half is 47, the colon after
    // the 16th pair, so the rows are characters 0..46 and 48..94, 16 pairs each. A plain 64-digit
    // form has a digit at index 32 and stays one row, as does any text shorter than 2.
    const std::size_t half = fingerprint.size() / 2;
    if (fingerprint.size() < 2 || fingerprint[half] != ':')
        return q(fingerprint);
    return q(fingerprint.substr(0, half) + "\n" + fingerprint.substr(half + 1));
}

} // namespace

TfrmTrust::TfrmTrust(const vaultry::TlsCertificate& peer, QWidget* parent)
    : QDialog(parent), m_watch(new QTimer(this)), m_cancelsAtStart(vaultry::cancelCount()) {
    setObjectName(QStringLiteral("frmTrust"));
    setWindowTitle(QString::fromLatin1(TApp::Caption));
    setFont(dialog_font::arial(8));
    // Above the "Connecting to server..." notice, which stays on top.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);

    lblMessage =
        valueLabel(this, "lblMessage",
                   q("The server " + peer.host +
                     " presented a certificate that cannot be checked: " + peer.problem + "."));
    lblMessage->setWordWrap(true);
    lblSubject = valueLabel(this, "lblSubject", q(peer.subject));
    lblIssuer = valueLabel(this, "lblIssuer", q(peer.issuer));
    lblValidFrom = valueLabel(this, "lblValidFrom", q(peer.validFrom));
    lblValidUntil = valueLabel(this, "lblValidUntil", q(peer.validUntil));
    lblFingerprint = valueLabel(this, "lblFingerprint", fingerprintRows(peer.fingerprint));
    // A fixed-pitch font lines the two fingerprint rows up pair under pair.
    lblFingerprint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    lblQuestion = valueLabel(
        this, "lblQuestion",
        q("Trust this certificate for " + peer.host +
          " from now on? Compare its fingerprint with the one your provider gives you. "
          "\"Trust\" keeps it in serv.ini; \"Cancel\" ends the connection, and nothing is "
          "sent."));
    lblQuestion->setWordWrap(true);

    auto* details = new QGridLayout;
    const std::pair<const char*, QLabel*> rows[] = {
        {"Subject:", lblSubject},
        {"Issuer:", lblIssuer},
        {"Valid from:", lblValidFrom},
        {"Valid until:", lblValidUntil},
        {"SHA-256 fingerprint:", lblFingerprint},
    };
    // Captions go in column 0 and values in column 1, both top-aligned, so the two-line
    // fingerprint keeps its caption beside its first row.
    int row = 0;
    for (const auto& [caption, value] : rows) {
        details->addWidget(new QLabel(QString::fromLatin1(caption), this), row, 0,
                           Qt::AlignTop | Qt::AlignLeft);
        details->addWidget(value, row++, 1, Qt::AlignTop | Qt::AlignLeft);
    }

    btnTrust = new QPushButton(QStringLiteral("Trust"), this);
    btnTrust->setObjectName(QStringLiteral("btnTrust"));
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // Enter trusts nothing: the answer is a click.
    for (QPushButton* button : {btnTrust, btnCancel}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnTrust);
    buttons->addWidget(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblMessage);
    layout->addLayout(details);
    layout->addWidget(lblQuestion);
    layout->addLayout(buttons);
    // SetFixedSize makes the dialog take its size hint and stay at it; the fixed label widths set
    // below then decide how tall the wrapped texts make it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The two texts wrap at the width of the details, or of a readable line when those are short.
    const int width = std::max(details->sizeHint().width(), kMinTextWidth);
    lblMessage->setFixedWidth(width);
    lblQuestion->setFixedWidth(width);

    connect(btnTrust, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The timer is a child of the dialog, so it stops and goes away with it.
    connect(m_watch, &QTimer::timeout, this, &TfrmTrust::watch);
    m_watch->start(kWatchMs);
    // Focus starts on Cancel and no button is the default, so Enter presses nothing and a stray
    // key never trusts the certificate.
    btnCancel->setFocus();
}

TfrmTrust::~TfrmTrust() = default;

void TfrmTrust::watch() {
    // reject() ends the dialog with the same result as Cancel, so an ending run or a give-up
    // elsewhere reaches the caller as a refusal.
    if (vaultry::applicationTerminating() || vaultry::cancelCount() != m_cancelsAtStart)
        reject();
}
