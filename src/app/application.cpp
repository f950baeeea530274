/*
 * Sets the window icon and desktop name as the application object is made, and routes every event
 * delivery through runGuarded, so a throwing handler shows the failure box instead of ending the
 * run.
 */
#include "app/application.h"

#include "app/app_state.h"

#include <exception>

#include <QIcon>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationIdentity();
}

void setApplicationIdentity() {
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/vaultry/vaultry.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("vaultry"));
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    // When the handler throws, handled keeps its false, so the event counts as unhandled.
    bool handled = false;
    runGuarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

bool runGuarded(const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        App().FailureBox(e.what());
    } catch (...) {
        App().FailureBox(std::string());
    }
    return false;
}
