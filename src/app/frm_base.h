#pragma once

#include <QDialog>

class QCloseEvent;
class QKeyEvent;

// The base of every dialog and screen of the tool. Enter never reaches a control: it moves
// the focus to the next control in tab order, as Tab would (so Enter does not press a default
// button either). Minimising one of these dialogs minimises every window of the application,
// and restoring it brings them all back.
class TfrmBase : public QDialog {
    Q_OBJECT
public:
    explicit TfrmBase(QWidget* parent = nullptr);
    ~TfrmBase() override;
    TfrmBase(const TfrmBase&) = delete;
    TfrmBase& operator=(const TfrmBase&) = delete;

    // Closing the window (close box, Escape, a Cancel that rejects) gives up every wait under
    // way, so a window is never held open by a server that does not answer.
    void reject() override;
    // The user closed this window; work still running inside it should stop.
    bool ClosedByUser() const { return m_closedByUser; }

protected:
    // Sees every key pressed in this window before the focused control does; true when the
    // key was consumed.
    virtual bool FormKeyPress(QKeyEvent* event);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_closedByUser = false;
    bool m_closeFromProgram = false; // close() called by the program itself, not the user
};

// Minimises, or brings back, every visible top-level window of the application together.
void minimizeApplication();
void restoreApplication();
