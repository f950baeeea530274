#pragma once

#include <QApplication>

#include <functional>

// The application object. A failure that escapes any handler (a click, a timer, a socket
// event) is shown in the standard failure box with its message, and the program keeps running.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

// The program's icon on every window (task bars show it) and the name of its desktop entry,
// through which a desktop finds that icon too.
void setApplicationIdentity();

// Runs work and shows whatever it throws in the failure box: std::exception with its what(),
// anything else with an empty message. Returns false when work threw.
bool runGuarded(const std::function<void()>& work);
