#pragma once

#include <QString>

// The application's task-bar text, which shows a transfer's percentage. Qt has no title of
// its own for the application, so the application display name stands in for it: the platform
// appends it to every top-level window's title, which is what the task bar and the title bars
// show.
void setTaskBarTitle(const QString& title);
QString taskBarTitle();
