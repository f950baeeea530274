#pragma once

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>

namespace testing_support {

// Runs the event loop until pred holds or the time runs out; returns whether it held.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs every event that is already due (posted calls, ready sockets, expired timers), pass after
// pass, until a pass finds nothing to do; never waits for new ones. After it, a count of events
// that a test expects to stay as it is has seen everything that was on its way.
void drainEvents();

// Schedules an action to run on the next modal window that becomes active (from a timer, so it
// runs inside that window's own loop). The action gets the modal; the driver gives up after
// `limit` and records a test failure.
void onNextModal(const std::function<void(QWidget*)>& action,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// Same, for a modal of a given object name (an active modal with another name is skipped).
void onModalNamed(const QString& name, const std::function<void(QWidget*)>& action,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// Controls of a window by object name: set the text of an edit box, click a button, tick a box.
void setText(QWidget* window, const QString& name, const QString& text);
QString textOf(QWidget* window, const QString& name);
void click(QWidget* window, const QString& name);
void setChecked(QWidget* window, const QString& name, bool checked);
QWidget* child(QWidget* window, const QString& name);

} // namespace testing_support
