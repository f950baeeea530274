#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDialog;
class QLabel;

// How start-up makes the two transfer screens; the screens live in a library above this one.
struct TScreenFactories {
    std::function<std::unique_ptr<QDialog>()> backup;
    std::function<std::unique_ptr<QDialog>()> restore;
};

// The small "Loading..." window that is the application's main window. Its construction makes
// sure the one TApp exists; when it is first shown it dispatches the command line.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // args: the command-line arguments after the program name, as given.
    TfrmMain(std::vector<std::string> args, TScreenFactories factories, QWidget* parent = nullptr);
    TfrmMain(const TfrmMain&) = delete;
    TfrmMain& operator=(const TfrmMain&) = delete;

    // Records mode and arguments in TApp, shows the one transfer screen modally (or "Error
    // starting"), and then ends the run. Runs once; later calls do nothing.
    void FormActivate();

    QLabel* Label1;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::unique_ptr<QDialog> createScreen();

    std::vector<std::string> m_args;
    TScreenFactories m_factories;
    bool m_activateQueued = false;
    bool m_dispatched = false;
};

// The whole program: application object, start-up window, message loop. A failure at start-up,
// including one thrown while a screen is being created, is shown in the failure box and ends
// the run. Always returns 0.
int vaultryMain(int argc, char** argv, const TScreenFactories& factories);
