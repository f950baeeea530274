/*
 * Gives every dialog shared behaviour through Qt events. An application-wide event filter turns
 * Enter in any of the dialog's controls into a focus move. Minimising or restoring one dialog is
 * copied to all visible top-level windows. Only a reject the user caused sets the closed-by-user
 * flag and cancels waits; closeEvent marks closes made by the program, so reject, which the close
 * runs through, can tell the two apart.
 */
#include "app/frm_base.h"

#include "base/wait.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QWindowStateChangeEvent>

namespace {
// Minimising the other windows sends state changes to them too; they must not start again.
bool g_changingAll = false;

void setAllMinimized(bool minimized) {
    // This guard stops re-entry: setWindowState below sends WindowStateChange to each TfrmBase,
    // whose changeEvent calls back here.
    if (g_changingAll)
        return;
    g_changingAll = true;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Hidden windows, and windows already in the wanted state, are skipped so that no needless
        // state change is sent.
        if (!window->isVisible() || window->isMinimized() == minimized)
            continue;
        window->setWindowState(minimized ? window->windowState() | Qt::WindowMinimized
                                         : window->windowState() & ~Qt::WindowMinimized);
    }
    g_changingAll = false;
}
} // namespace

void minimizeApplication() {
    setAllMinimized(true);
}

void restoreApplication() {
    setAllMinimized(false);
}

TfrmBase::TfrmBase(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmBase"));
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    resize(696, 480);
    // Keys go to the focused control first; an application-wide filter sees them earlier.
    qApp->installEventFilter(this);
}

TfrmBase::~TfrmBase() {
    qApp->removeEventFilter(this);
}

bool TfrmBase::FormKeyPress(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    focusNextChild();
    return true;
}

bool TfrmBase::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the whole application's keys, so each open dialog acts only on presses aimed
    // at a widget inside itself.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this)
        return FormKeyPress(static_cast<QKeyEvent*>(event));
    return QDialog::eventFilter(watched, event);
}

void TfrmBase::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        auto* change = static_cast<QWindowStateChangeEvent*>(event);
        const bool wasMinimized = change->oldState() & Qt::WindowMinimized;
        if (isMinimized() && !wasMinimized)
            minimizeApplication();
        else if (!isMinimized() && wasMinimized)
            restoreApplication();
    }
    QDialog::changeEvent(event);
}

void TfrmBase::closeEvent(QCloseEvent* event) {
    // The program closing a window it is done with (a finished archive step) gives up nothing.
    m_closeFromProgram = !event->spontaneous();
    QDialog::closeEvent(event);
    m_closeFromProgram = false;
}

void TfrmBase::reject() {
    if (!m_closeFromProgram) {
        m_closedByUser = true;
        vaultry::cancelWaits();
    }
    QDialog::reject();
}
