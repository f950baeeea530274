#include "screens/task_bar_title.h"

#include <QApplication>
#include <QWidget>

void setTaskBarTitle(const QString& title) {
    if (QGuiApplication::applicationDisplayName() == title)
        return;
    QGuiApplication::setApplicationDisplayName(title);
    // Windows already on screen keep their old full title until theirs is set again, and
    // setting an unchanged title does nothing.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowTitle().isEmpty())
            continue;
        const QString own = window->windowTitle();
        window->setWindowTitle(QString());
        window->setWindowTitle(own);
    }
}

QString taskBarTitle() {
    return QGuiApplication::applicationDisplayName();
}
