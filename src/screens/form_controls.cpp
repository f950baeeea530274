/*
 * Builds the transfer screens' fixed-position controls, each tagged with its object name through
 * named, and feeds progress reports into them. showProgress applies one TProgressStep to the
 * percent label, the window title and the bar, and requireDataDir checks App().DataDir before a
 * screen starts its work.
 */
#include "screens/form_controls.h"

#include "app/app_state.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace form_controls {

QLabel* label(QWidget* parent, const char* name, const char* text, int x, int y, int w) {
    auto* l = named(new QLabel(QString::fromUtf8(text), parent), name);
    l->move(x, y);
    // A fixed width keeps the height the text asks for.
    if (w > 0)
        l->resize(w, l->sizeHint().height());
    else
        l->adjustSize();
    return l;
}

QLabel* sunkenLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h,
                    Qt::Alignment align) {
    auto* l = named(new QLabel(QString::fromUtf8(text), parent), name);
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    l->setAlignment(align);
    l->setGeometry(x, y, w, h);
    return l;
}

QFrame* sunkenFrame(QWidget* parent, const char* name, int x, int y, int w, int h) {
    auto* f = named(new QFrame(parent), name);
    f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    f->setGeometry(x, y, w, h);
    return f;
}

QFrame* progressBar(QFrame* boundary, const char* name, int height) {
    auto* bar = named(new QFrame(boundary), name);
    bar->setStyleSheet(QStringLiteral("background-color: navy;"));
    // Zero wide, so the bar is empty until showProgress resizes it.
    bar->setGeometry(1, 1, 0, height);
    return bar;
}

QPushButton* button(QWidget* parent, const char* name, const char* text,
                    QStyle::StandardPixmap glyph, int x, int y, int w, int h) {
    auto* b = named(new QPushButton(QString::fromUtf8(text), parent), name);
    // SP_CustomBase is the no-glyph marker, so no icon is set.
    if (glyph != QStyle::SP_CustomBase)
        b->setIcon(parent->style()->standardIcon(glyph));
    b->setGeometry(x, y, w, h);
    // Without this a focused button would become the default and fire on Enter.
    b->setAutoDefault(false);
    return b;
}

int barPixels(long long barWidth) {
    // Values are held to 0..32767: -5 gives 0 and 40000 gives 32767.
    return static_cast<int>(std::clamp<long long>(barWidth, 0, 32767));
}

void showProgress(const vaultry::TProgressStep& step, QLabel* percent, QFrame* bar,
                  TTaskBarTitle& title) {
    percent->setText(QString::fromStdString(step.percentText));
    title.show(QString::fromStdString(step.titleText));
    bar->resize(barPixels(step.barWidth), bar->height());
}

bool requireDataDir() {
    std::error_code ec;
    // The error_code form reports a failing check as false instead of throwing, so it is treated
    // the same as a missing directory.
    if (std::filesystem::is_directory(App().DataDir, ec))
        return true;
    App().ErrorBox("Directory " + App().DataDir + " not found.");
    // Ends the run after the message; the false result tells the caller to start nothing.
    App().Terminate();
    return false;
}

} // namespace form_controls
