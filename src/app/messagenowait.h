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
};
