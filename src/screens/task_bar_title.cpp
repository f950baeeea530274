#include "screens/task_bar_title.h"

#include <QGuiApplication>

void setTaskBarTitle(const QString& title) {
    QGuiApplication::setApplicationDisplayName(title);
}

QString taskBarTitle() {
    return QGuiApplication::applicationDisplayName();
}
