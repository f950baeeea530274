#pragma once

#include "screens/task_bar_title.h"
#include "screens/transfer_estimate.h"

#include <QStyle>

#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

// Small builders for the transfer screens' fixed-position controls. Each control gets its
// object name, so tests and tools find it by the name the screens use.
namespace form_controls {

template <typename T> T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A label at (x, y); sized to its text, or w pixels wide when w > 0.
QLabel* label(QWidget* parent, const char* name, const char* text, int x, int y, int w = 0);

// A sunken panel showing a caption (headings, percent panels).
QLabel* sunkenLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    Qt::Alignment align);

// A sunken frame (the progress bar's boundary).
QFrame* sunkenFrame(QWidget* parent, const char* name, int x, int y, int w, int h);

// The bar inside a boundary: a borderless navy panel at (1, 1), 0 pixels wide.
QFrame* progressBar(QFrame* boundary, const char* name, int height);

// A button that never acts as the dialog's default (Enter only moves the focus on these
// screens). SP_CustomBase means no glyph.
QPushButton* button(QWidget* parent, const char* name, const char* text,
                    QStyle::StandardPixmap glyph, int x, int y, int w, int h);

// Width for a bar of `barWidth` pixels: nothing below zero, and no overflow above the frame.
int barPixels(long long barWidth);

// Shows one progress report of a transfer: the percent panel, the window's title and the bar.
void showProgress(const vaultry::TProgressStep& step, QLabel* percent, QFrame* bar,
                  TTaskBarTitle& title);

// Whether the data directory exists; when it does not, says so and ends the run.
bool requireDataDir();

} // namespace form_controls
