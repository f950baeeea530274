#pragma once

#include <QWidget>

class QLabel;

// A small stay-on-top status window that never blocks its caller. Its caption stays
// "Connecting..." whatever the notice says.
class TfrmMessageNoWait : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMessageNoWait(QWidget* parent = nullptr);

    QLabel* lblMessage;

    // Shows the notice text. The window widens (and stays centred) when the text would not fit,
    // as the connect wait's dots do after a few seconds; it never shrinks below its design size.
    void setMessage(const QString& text);

protected:
    // Only its owner takes it away: the user cannot close it while the work goes on.
    void closeEvent(QCloseEvent* event) override;
};
