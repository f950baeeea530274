/*
 * Puts transfer text in a window's title and back; only the first show() saves the original title,
 * so repeated shows keep it.
 */
#include "screens/task_bar_title.h"

void TTaskBarTitle::show(const QString& text) {
    if (!m_window)
        return;
    if (!m_showing) {
        m_own = m_window->windowTitle();
        m_showing = true;
    }
    m_window->setWindowTitle(text);
}

void TTaskBarTitle::restore() {
    if (!m_window || !m_showing)
        return;
    m_window->setWindowTitle(m_own);
    m_showing = false;
}
