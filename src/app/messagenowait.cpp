#include "app/messagenowait.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

TfrmMessageNoWait::TfrmMessageNoWait(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmMessageNoWait"));
    setWindowTitle(QStringLiteral("Connecting..."));
    // A status window must not take the keyboard from the dialog the user is typing in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFont(QFont(QStringLiteral("Arial"), 8));
    setFixedSize(243, 34);
    lblMessage = new QLabel(QStringLiteral("Message..."), this);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    lblMessage->setTextFormat(Qt::PlainText);
    lblMessage->move(5, 9);
    lblMessage->resize(233, 16);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TfrmMessageNoWait::closeEvent(QCloseEvent* event) {
    if (event->spontaneous())
        event->ignore();
    else
        QWidget::closeEvent(event);
}
