#pragma once

#include "net/tls_trust.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

// Asks whether to trust a server's certificate that the usual checks refuse (a self-signed
// one, one for the hoster's own name, an unknown issuer, out of date): the host, the reason,
// subject and issuer, the validity dates and the SHA-256 fingerprint. "Trust" accepts it;
// "Cancel", the close box and Escape reject it, and so does a run that is ending or a wait
// that the user gave up, so the connection waiting for the answer is never held for ever.
// Cancel is a refusal, not a giving-up: the attempt then ends with its own message (which is why
// this is no TfrmBase, whose closing gives up every wait and so silences that message).
class TfrmTrust : public QDialog {
    Q_OBJECT
public:
    explicit TfrmTrust(const vaultry::TlsCertificate& peer, QWidget* parent = nullptr);
    ~TfrmTrust() override;
    TfrmTrust(const TfrmTrust&) = delete;
    TfrmTrust& operator=(const TfrmTrust&) = delete;

    QLabel* lblMessage;
    QLabel* lblSubject;
    QLabel* lblIssuer;
    QLabel* lblValidFrom;
    QLabel* lblValidUntil;
    QLabel* lblFingerprint;
    QLabel* lblQuestion;
    QPushButton* btnTrust;
    QPushButton* btnCancel;

private:
    void watch();

    QTimer* m_watch;
    unsigned long long m_cancelsAtStart;
};
