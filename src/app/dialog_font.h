#pragma once

#include <QFont>
#include <QStringList>

// The screens were laid out for Arial 8 point and MS Sans Serif. Where those fonts are missing
// (a Linux desktop), fontconfig substitutes DejaVu Sans, which is far wider and makes captions
// run into each other; Liberation Sans (and Arimo) share Arial's metrics, so they come next.
namespace dialog_font {

// Arial at `points`, or the first metric-compatible family that is installed.
QFont arial(int points = 8);

// MS Sans Serif at `points`, or the closest installed family with Arial-like metrics.
QFont msSansSerif(int points = 8);

// Same family choice, sized in pixels (the archive window's percent panels).
QFont msSansSerifPixels(int pixels);

// The first family of the list that is installed under that very name (fontconfig's aliases do
// not count, since they would hand out DejaVu Sans for Arial); empty when none is.
QString firstInstalledFamily(const QStringList& families);

} // namespace dialog_font
