/*
 * Shows a title-only notice window of fixed size, centred on the primary screen. setMessage sets
 * its label text and widens the window to fit. Close requests that come from the window system are
 * ignored.
 */
#include "app/messagenowait.h"
#include "app/dialog_font.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <algorithm>

namespace {
constexpr int kDesignWidth = 243;
}

TfrmMessageNoWait::TfrmMessageNoWait(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmMessageNoWait"));
    setWindowTitle(QStringLiteral("Connecting..."));
    // A status window must not take the keyboard from the dialog the user is typing in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFont(dialog_font::arial(8));
    setFixedSize(kDesignWidth, 34);
    lblMessage = new QLabel(QStringLiteral("Message..."), this);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    lblMessage->setTextFormat(Qt::PlainText);
    lblMessage->move(5, 9);
    lblMessage->resize(233, 16);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TfrmMessageNoWait::setMessage(const QString& text) {
    lblMessage->setText(text);
    // The width needed is the label's left offset plus the text's advance plus a 5-pixel right
    // margin. For example, a 300-pixel text needs 310, which is more than 243, so the window grows
    // by 67 and moves 33 pixels left to stay centred.
    const int needed = lblMessage->x() + lblMessage->fontMetrics().horizontalAdvance(text) + 5;
    const int width = std::max(kDesignWidth, needed);
    if (width != this->width()) {
        const int grown = width - this->width();
        setFixedSize(width, height());
        lblMessage->resize(width - 10, lblMessage->height());
        move(x() - grown / 2, y());
    }
}

void TfrmMessageNoWait::closeEvent(QCloseEvent* event) {
    if (event->spontaneous())
        event->ignore();
    else
        QWidget::closeEvent(event);
}
