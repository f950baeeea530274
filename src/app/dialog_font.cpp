/*
 * Builds dialog fonts from ordered family lists. The first family installed under its exact name
 * is used on its own; when none is installed, the whole list goes to Qt with a sans-serif hint.
 * The size is set afterwards, in points or in pixels.
 */
#include "app/dialog_font.h"

#include <QFontDatabase>

namespace dialog_font {

namespace {

const QStringList& arialLike() {
    static const QStringList families{QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                      QStringLiteral("Arimo")};
    return families;
}

const QStringList& msSansSerifLike() {
    static const QStringList families{
        QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
        QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo")};
    return families;
}

QFont fromList(const QStringList& families) {
    QFont font;
    const QString installed = firstInstalledFamily(families);
    // With nothing installed, the full list still lets Qt's matching try each name in order
    // instead of getting an empty family.
    font.setFamilies(installed.isEmpty() ? families : QStringList{installed});
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

QString firstInstalledFamily(const QStringList& families) {
    const QStringList known = QFontDatabase::families();
    for (const QString& family : families) {
        // The match ignores case, so an installed "arial" matches "Arial" in the list, and the
        // list's own spelling is returned.
        if (known.contains(family, Qt::CaseInsensitive))
            return family;
    }
    return QString();
}

QFont arial(int points) {
    QFont font = fromList(arialLike());
    font.setPointSize(points);
    return font;
}

QFont msSansSerif(int points) {
    QFont font = fromList(msSansSerifLike());
    font.setPointSize(points);
    return font;
}

QFont msSansSerifPixels(int pixels) {
    QFont font = fromList(msSansSerifLike());
    font.setPixelSize(pixels);
    return font;
}

} // namespace dialog_font
