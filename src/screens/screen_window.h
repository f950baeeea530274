#pragma once

class QDialog;

namespace screen_window {

// The frame both transfer screens share: named and captioned, a fixed client area, the
// dialog font, and a single-line border with only the system menu and the close box.
void setUp(QDialog& window, const char* name, const char* caption, int width, int height);

} // namespace screen_window
