#pragma once

#include <QColor>
#include <QFrame>
#include <QStyle>

class QLabel;
class QPushButton;
class QWidget;

// Small builders for the windows' fixed-position controls, shared by the transfer screens and
// the archive step window. Each control gets its object name, so tests and tools find it by the
// name the windows use.
namespace form_controls {

template <typename T> T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A label at (x, y); sized to its text, or w pixels wide when w > 0.
QLabel* label(QWidget* parent, const char* name, const char* text, int x, int y, int w = 0);

// A sunken panel showing a caption (headings, percent panels, status lines).
QLabel* sunkenLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    Qt::Alignment align);

// A raised panel showing a caption (the archive window's percent panels).
QLabel* raisedLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    Qt::Alignment align);

// A sunken frame (a progress bar's boundary), its border lineWidth pixels thick.
QFrame* sunkenFrame(QWidget* parent, const char* name, int x, int y, int w, int h,
                    int lineWidth = 1);

// The bar inside a boundary: a borderless panel filled with colour, at (inset, inset) and
// 0 pixels wide until progress is shown.
QFrame* progressBar(QFrame* boundary, const char* name, int height,
                    const QColor& colour = QColor(0, 0, 128), int inset = 1);

// A button that never acts as the dialog's default (Enter only moves the focus in these
// windows). SP_CustomBase means no glyph.
QPushButton* button(QWidget* parent, const char* name, const char* text,
                    QStyle::StandardPixmap glyph, int x, int y, int w, int h);

} // namespace form_controls
