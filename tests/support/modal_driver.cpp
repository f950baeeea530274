/*
 * Helpers for GUI tests that run the Qt event loop and reach into modal dialogs by object name.
 * waitFor and drainEvents process events on the calling thread. onModalNamed starts a chain of
 * single-shot timers that keep looking for an active modal, so it must be called before the code
 * that opens the modal blocks in that modal's loop. The control helpers look each control up with
 * child(), which records a non-fatal failure when the name is missing, and then act by widget
 * type.
 */
#include "support/modal_driver.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    // pred is checked before every pass, so a predicate that already holds returns at once without
    // processing any event; each pass runs events for at most 20 ms.
    while (!pred()) {
        if (clock.elapsed() > limit.count())
            return false;
        // Posted events are delivered explicitly, so queued calls run in this very pass.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void drainEvents() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // Two quiet passes: a handler of the last event may itself have posted one.
    int quietPasses = 0;
    // The 100000 cap ends a loop that keeps posting events. Work resets the quiet count, so the
    // pattern busy, quiet, busy, quiet, quiet ends after five passes.
    for (int pass = 0; quietPasses < 2 && pass < 100000; ++pass) {
        QCoreApplication::sendPostedEvents();
        // Without a dispatcher every pass counts as quiet, so only posted events are delivered,
        // over two passes.
        const bool didSomething =
            dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents);
        quietPasses = didSomething ? 0 : quietPasses + 1;
    }
}

namespace {
// clock is passed by value and copied into every rescheduled timer, so each check measures from
// the original onModalNamed call.
void pollModal(const QString& name, const std::function<void(QWidget*)>& action,
               QElapsedTimer clock, long long limitMs) {
    QWidget* modal = QApplication::activeModalWidget();
    // An empty name matches any active modal.
    if (modal && (name.isEmpty() || modal->objectName() == name)) {
        action(modal);
        return;
    }
    if (clock.elapsed() > limitMs) {
        // On timeout the action never runs, and the chain of timers ends here.
        ADD_FAILURE() << "no modal window " << name.toStdString() << " appeared";
        return;
    }
    // Rechecking every 10 ms from a timer lets the check run inside whatever nested event loop the
    // modal is running.
    QTimer::singleShot(10, [=] { pollModal(name, action, clock, limitMs); });
}
} // namespace

void onModalNamed(const QString& name, const std::function<void(QWidget*)>& action,
                  std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    // A delay of 0 fires as soon as an event loop next runs, which may be the modal's own exec
    // loop.
    QTimer::singleShot(0, [=] { pollModal(name, action, clock, limit.count()); });
}

void onNextModal(const std::function<void(QWidget*)>& action, std::chrono::milliseconds limit) {
    onModalNamed(QString(), action, limit);
}

QWidget* child(QWidget* window, const QString& name) {
    auto* w = window->findChild<QWidget*>(name);
    // EXPECT_NE records a failure but still returns null; the helpers below then see null from
    // qobject_cast.
    EXPECT_NE(w, nullptr) << "no control " << name.toStdString();
    return w;
}

void setText(QWidget* window, const QString& name, const QString& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(child(window, name)))
        edit->setText(text);
    else
        ADD_FAILURE() << name.toStdString() << " is not an edit box";
}

QString textOf(QWidget* window, const QString& name) {
    QWidget* w = child(window, name);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    // A control of any other type gives its window title, and a control that was not found gives
    // an empty string.
    return w ? w->windowTitle() : QString();
}

void click(QWidget* window, const QString& name) {
    if (auto* button = qobject_cast<QAbstractButton*>(child(window, name)))
        button->click();
    else
        ADD_FAILURE() << name.toStdString() << " is not a button";
}

void setChecked(QWidget* window, const QString& name, bool checked) {
    // Unlike click, a control that is not a button is passed over without recording a failure.
    if (auto* box = qobject_cast<QAbstractButton*>(child(window, name)))
        box->setChecked(checked);
}

} // namespace testing_support
