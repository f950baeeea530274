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

protected:
    // Only its owner takes it away: the user cannot close it while the work goes on.
    void closeEvent(QCloseEvent* event) override;
};
