/*
 * Creates labels, panels, progress bars and buttons as children of a parent at fixed pixel
 * positions, naming each through named() first. The parent owns every control made here. The
 * sunken and raised labels share one helper that differs only in the shadow.
 */
#include "app/form_controls.h"

#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace form_controls {

namespace {

QLabel* panelLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                   Qt::Alignment align, QFrame::Shadow shadow) {
    auto* l = named(new QLabel(QString::fromUtf8(text), parent), name);
    l->setFrameStyle(QFrame::Panel | shadow);
    l->setAlignment(align);
    l->setGeometry(x, y, w, h);
    return l;
}

} // namespace

QLabel* label(QWidget* parent, const char* name, const char* text, int x, int y, int w) {
    auto* l = named(new QLabel(QString::fromUtf8(text), parent), name);
    l->move(x, y);
    // When w is given, only the width is fixed and the height still comes from the text's size
    // hint; otherwise adjustSize fits both to the text.
    if (w > 0)
        l->resize(w, l->sizeHint().height());
    else
        l->adjustSize();
    return l;
}

QLabel* sunkenLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    Qt::Alignment align) {
    return panelLabel(parent, name, text, x, y, w, h, align, QFrame::Sunken);
}

QLabel* raisedLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    Qt::Alignment align) {
    return panelLabel(parent, name, text, x, y, w, h, align, QFrame::Raised);
}

QFrame* sunkenFrame(QWidget* parent, const char* name, int x, int y, int w, int h, int lineWidth) {
    auto* f = named(new QFrame(parent), name);
    f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    f->setLineWidth(lineWidth);
    f->setGeometry(x, y, w, h);
    return f;
}

QFrame* progressBar(QFrame* boundary, const char* name, int height, const QColor& colour,
                    int inset) {
    auto* bar = named(new QFrame(boundary), name);
    QPalette palette = bar->palette();
    // The Window colour shows only because autofill is turned on below; without it the bar would
    // paint nothing.
    palette.setColor(QPalette::Window, colour);
    bar->setPalette(palette);
    bar->setAutoFillBackground(true);
    // With the defaults (a 1-pixel border and an inset of 1) the bar starts at (1, 1), just inside
    // the boundary's border, and stays invisible until the caller widens it.
    bar->setGeometry(inset, inset, 0, height);
    return bar;
}

QPushButton* button(QWidget* parent, const char* name, const char* text,
                    QStyle::StandardPixmap glyph, int x, int y, int w, int h) {
    auto* b = named(new QPushButton(QString::fromUtf8(text), parent), name);
    // The icon is taken from the parent's style, so parent must not be null when a glyph is asked
    // for.
    if (glyph != QStyle::SP_CustomBase)
        b->setIcon(parent->style()->standardIcon(glyph));
    b->setGeometry(x, y, w, h);
    b->setAutoDefault(false);
    return b;
}

} // namespace form_controls
