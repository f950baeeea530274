#include "app/messagenowait.h"

#include <QLabel>
#include <QScreen>
#include <QGuiApplication>

TfrmMessageNoWait::TfrmMessageNoWait(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmMessageNoWait"));
    setWindowTitle(QStringLiteral("Connecting..."));
    setFont(QFont(QStringLiteral("Arial"), 8));
    setFixedSize(243, 34);
    lblMessage = new QLabel(QStringLiteral("Message..."), this);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    lblMessage->move(5, 9);
    lblMessage->resize(233, 16);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}
