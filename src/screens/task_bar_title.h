#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

// A transfer's percentage ("Complete: N%") goes in the title of the window doing the transfer:
// that title is what a Linux task bar shows for the window. No other window's title changes,
// and the window's own title comes back once the transfer is over.
class TTaskBarTitle {
public:
    explicit TTaskBarTitle(QWidget* window) : m_window(window) {}

    // Shows text as the window's title; the first call remembers the title it replaces.
    void show(const QString& text);
    // Puts the remembered title back; nothing happens when no text is shown.
    void restore();
    bool showing() const { return m_showing; }

private:
    QPointer<QWidget> m_window;
    QString m_own;
    bool m_showing = false;
};
