/*
 * Gives a dialog its object name, Latin-1 caption, the font from dialog_font::arial(8) and a fixed
 * size; the flags keep only the title bar, system menu and close button.
 */
#include "screens/screen_window.h"

#include "app/dialog_font.h"

#include <QDialog>

namespace screen_window {

void setUp(QDialog& window, const char* name, const char* caption, int width, int height) {
    window.setObjectName(QString::fromLatin1(name));
    window.setWindowTitle(QString::fromLatin1(caption));
    window.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    window.setFont(dialog_font::arial(8));
    window.setFixedSize(width, height);
}

} // namespace screen_window
